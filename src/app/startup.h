// The start-up routine: from the data folders to the steady state, in an order later steps rely on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct StartupContext {
  std::vector<std::string> args;  // the command line, program path included
  // Builds the tray icon with its menu and returns the setter of the toggle item's text.
  std::function<Result<std::function<void(const std::string&)>>(const std::vector<TrayMenuItem>&)> build_tray;
  // Whether the desktop shows tray icons at all (none: the app cannot tell).
  std::function<bool()> tray_has_host = {};
};

// Runs once on the main loop before any other event; an error ends the process.
Result<void> setup_app(App app, const StartupContext& context);

// Whether the app gives files of this name while it writes them (a save, trim, thumbnail, copy without the
// microphone or screenshot not finished yet; in its data folders also a store). Names of its own making only.
enum class FileSpot { ClipsFolder, DataFolder };
bool is_unfinished_file_name(std::string_view name, FileSpot spot);

// Removes the unfinished files that a run which was killed left behind: in the clips folder, each of its
// subfolders and their ".thumbs", and in `data_folders`. Only regular files whose names the app makes, and
// none of this process's own. Returns how many went.
std::size_t remove_unfinished_files(const std::filesystem::path& clips_folder,
                                    const std::vector<std::filesystem::path>& data_folders);

}  // namespace zembra
