// The JSON form of the settings, shared by settings.json and the front end: the same 42 keys in the same order
// and the same value forms, compact for the front end and pretty in the file.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"

namespace zembra {

// The record as a JSON object, keys in declaration order; fails only for a clips folder that is not UTF-8.
Result<json::Json> settings_to_json(const Settings& settings);
Result<std::string> serialize_settings(const Settings& settings);

// Reads a whole record from an object (any subset of keys; unknown keys skipped; missing keys defaulted) or an
// array of values in declaration order. The first value that does not fit ends the read with its message.
Result<Settings> settings_from_value(const json::Json& value);

// 1-based index of the field a key names, or nullopt for a key the record ignores.
std::optional<int> settings_field(std::string_view key);

// A copy of the live settings.
Settings settings_snapshot(App app);
// Sends "settings-changed" with the record to every web view.
Result<void> emit_settings_changed(App app, const Settings& settings);

// Writers other records use in the same form.
Result<void> serialize_path_field(json::Json& object, std::string_view key, const std::filesystem::path& path);
inline json::Json serialize_f32_map(const std::unordered_map<std::string, float>& map) { return json::f32_map(map); }
inline json::Json serialize_string_list(const std::vector<std::string>& list) { return json::string_list(list); }

}  // namespace zembra
