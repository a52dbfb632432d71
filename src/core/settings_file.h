// settings.json in the roaming data folder: loaded once at start-up (whole or not at all), written pretty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/result.h"
#include "core/settings.h"

namespace zembra {

Result<Settings> parse_settings_json(std::string_view text);

struct LoadedSettings {
  Settings settings;
  bool updated = false;  // this start follows a change of version
  bool protect = false;  // the file could be neither used nor kept aside: nothing writes over it at start-up
};

// Loads, migrates the former sound switch and checks the version (saving when it changed). Never fails; every
// fallback to the defaults logs one line with its reason. A file the reader refuses is first kept aside
// (keep_refused_copy), so the user's settings are not lost when the defaults are written over it; a file that
// cannot be read or kept, or that changed while it was loaded, is never written over at start-up.
LoadedSettings load_settings(const std::filesystem::path& data_dir, std::string_view version);

// The two halves of load_settings: what reading the file found, then the migration and the version check.
struct SettingsRead {
  Settings settings;
  bool existed = false;                   // something was at the path
  bool protect = false;                   // it could be neither used nor kept aside: never write over it
  std::optional<files::FileRead> seen;    // what was read; the file is rewritten only while it still holds this
};
SettingsRead read_settings_file(const std::filesystem::path& data_dir);
LoadedSettings settle_loaded_settings(const std::filesystem::path& data_dir, SettingsRead read,
                                      std::string_view version);

Result<std::string> serialize_settings_pretty(const Settings& settings);

// Writes settings.json atomically (temporary file and rename), creating the folder first.
Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace zembra
