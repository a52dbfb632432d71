// Finishing an area screenshot: the page hands over the picked area as a PNG with the action the user chose
// (save it, copy it, upload it), and the user hears or sees how it went.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

enum class SnipAction { Copy, Save, Upload };

// The action a request's "x-action" header names: exactly "save" or "upload"; anything else, a missing header
// or one that is not valid header text, means copy.
SnipAction snip_action(const std::optional<std::string>& header);
std::string_view snip_action_name(SnipAction action);

// What the user is told on success.
struct SnipOutcome {
  std::string title;
  std::string body;
};

// Saves the PNG in the screenshots folder under the screenshot name of `game`.
Result<SnipOutcome> save_snip(App app, std::string_view png, const std::optional<std::string>& game);
// Where a saved screenshot went, told to the user: "<file name> in <folder>", the home folder written "~".
std::string saved_in(const std::filesystem::path& file);
// Uploads the PNG as a shot of the logged-in user and puts its link on the clipboard.
Result<SnipOutcome> upload_snip(App app, std::string_view png, const std::optional<std::string>& game);
// Puts the PNG on the clipboard.
Result<SnipOutcome> copy_snip(App app, std::string_view png);

// `snip_finish`: closes the area screenshot, performs the action and tells the user how it went; returns once
// that is done, whatever the outcome (the command then replies null).
void snip_finish(App app, std::string_view png, SnipAction action);

}  // namespace zembra
