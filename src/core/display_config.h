// JSON forms of the display colour records kept in the settings.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "core/settings.h"

namespace zembra {

Result<DisplayConfig> parse_display_config(const json::Json& value);
Result<std::unordered_map<std::string, DisplaySettings>> parse_display_settings_map(const json::Json& value);
Result<std::vector<DisplayPreset>> parse_display_presets(const json::Json& value);

// The field a key names, or -1 for a key the record ignores.
int display_settings_field(std::string_view key);
int display_preset_field(std::string_view key);

json::Json display_config_json(const DisplayConfig& config);

}  // namespace zembra
