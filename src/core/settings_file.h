// settings.json in the roaming data folder: loaded once at start-up (whole or not at all), written pretty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/settings.h"

namespace zembra {

Result<Settings> parse_settings_json(std::string_view text);

struct LoadedSettings {
  Settings settings;
  bool updated = false;  // this start follows a change of version
};

// Loads, migrates the former sound switch and checks the version (saving when it changed). A file the reader
// refuses yields the defaults; it is first kept as settings.json.bad with one log line, so the user's settings
// are not lost when the defaults are written over it. Never fails.
LoadedSettings load_settings(const std::filesystem::path& data_dir, std::string_view version);

Result<std::string> serialize_settings_pretty(const Settings& settings);

// Writes settings.json atomically (temporary file and rename), creating the folder first.
Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace zembra
