// Where the app keeps its files, per the XDG base directory rules.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace zembra::folders {

// $XDG_CONFIG_HOME/<id> (settings and stores; the "roaming" folder).
Result<std::filesystem::path> roaming_data();
// $XDG_DATA_HOME/<id> (logs, replay buffer; the "local" folder).
Result<std::filesystem::path> local_data();
// $XDG_RUNTIME_DIR, when set and usable.
std::optional<std::filesystem::path> runtime();
// The user's Videos folder from the XDG user dirs, when there is one.
std::optional<std::filesystem::path> videos();
std::optional<std::filesystem::path> home();
// A folder for temporary files that only this user can reach: <runtime>/<id>/tmp, or /tmp/zembra-<uid> (0700,
// owner checked) when there is no runtime folder.
Result<std::filesystem::path> private_temp();
// $XDG_CONFIG_HOME itself (start at login lives in its "autostart" folder).
Result<std::filesystem::path> config_home();

}  // namespace zembra::folders
