/*
 * Converts the display colour part of the settings between JSON and DisplayConfig records, in both
 * directions. Reading goes top-down: parse_display_config uses its field table, whose "monitors"
 * entry reads a map of DisplaySettings keyed by device id and whose "presets" entry reads an array
 * of DisplayPreset. Each record is filled through its own key-to-setter table. display_config_json
 * writes the same keys back. The same tables answer the field-index lookups, so callers can tell
 * which keys a record reads.
 */
#include "core/display_config.h"

namespace zembra {

using json::Json;

namespace {

// An entry's position in this table is the index display_settings_field returns: "on" is 0 and
// "gamma" is 1, so reordering the entries changes those indices.
const json::Field<DisplaySettings> kDisplaySettingsFields[] = {
    {"on", [](DisplaySettings& d, const Json& v) -> Result<void> { d.on = TRY(json::read_bool(v)); return {}; }},
    {"gamma", [](DisplaySettings& d, const Json& v) -> Result<void> { d.gamma = TRY(json::read_f32(v)); return {}; }},
    {"brightness",
     [](DisplaySettings& d, const Json& v) -> Result<void> { d.brightness = TRY(json::read_f32(v)); return {}; }},
    {"contrast",
     [](DisplaySettings& d, const Json& v) -> Result<void> { d.contrast = TRY(json::read_f32(v)); return {}; }},
    {"temperature",
     [](DisplaySettings& d, const Json& v) -> Result<void> { d.temperature = TRY(json::read_u32(v)); return {}; }},
    {"preset",
     [](DisplaySettings& d, const Json& v) -> Result<void> { d.preset = TRY(json::read_string(v)); return {}; }},
    {"only_in_game",
     [](DisplaySettings& d, const Json& v) -> Result<void> { d.only_in_game = TRY(json::read_bool(v)); return {}; }},
};

// The preset table has no "on", "preset" or "only_in_game" keys, so display_preset_field gives -1
// for them.
const json::Field<DisplayPreset> kDisplayPresetFields[] = {
    {"id", [](DisplayPreset& p, const Json& v) -> Result<void> { p.id = TRY(json::read_string(v)); return {}; }},
    {"name", [](DisplayPreset& p, const Json& v) -> Result<void> { p.name = TRY(json::read_string(v)); return {}; }},
    {"gamma", [](DisplayPreset& p, const Json& v) -> Result<void> { p.gamma = TRY(json::read_f32(v)); return {}; }},
    {"brightness",
     [](DisplayPreset& p, const Json& v) -> Result<void> { p.brightness = TRY(json::read_f32(v)); return {}; }},
    {"contrast",
     [](DisplayPreset& p, const Json& v) -> Result<void> { p.contrast = TRY(json::read_f32(v)); return {}; }},
    {"temperature",
     [](DisplayPreset& p, const Json& v) -> Result<void> { p.temperature = TRY(json::read_u32(v)); return {}; }},
};

// These entries call the public parsers, so one bad monitor or preset fails the whole config.
const json::Field<DisplayConfig> kDisplayConfigFields[] = {
    {"monitors",
     [](DisplayConfig& c, const Json& v) -> Result<void> { c.monitors = TRY(parse_display_settings_map(v)); return {}; }},
    {"presets",
     [](DisplayConfig& c, const Json& v) -> Result<void> { c.presets = TRY(parse_display_presets(v)); return {}; }},
};

// Linear search over the N entries, where the first match wins: "temperature" in
// kDisplaySettingsFields gives 4, and an unknown key such as "volume" gives -1.
template <class R, std::size_t N>
int field_index(const json::Field<R> (&fields)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

Result<DisplaySettings> parse_display_settings(const Json& value) {
  return json::read_record<DisplaySettings>(value, "struct DisplaySettings", kDisplaySettingsFields, {});
}

Result<DisplayPreset> parse_display_preset(const Json& value) {
  return json::read_record<DisplayPreset>(value, "struct DisplayPreset", kDisplayPresetFields, {});
}

}  // namespace

int display_settings_field(std::string_view key) { return field_index(kDisplaySettingsFields, key); }
int display_preset_field(std::string_view key) { return field_index(kDisplayPresetFields, key); }

Result<DisplayConfig> parse_display_config(const Json& value) {
  return json::read_record<DisplayConfig>(value, "struct DisplayConfig", kDisplayConfigFields, {});
}

// The keys of the JSON object become the device ids, and each value is read as one
// DisplaySettings.
Result<std::unordered_map<std::string, DisplaySettings>> parse_display_settings_map(const Json& value) {
  return json::read_map<DisplaySettings>(value, parse_display_settings);
}

Result<std::vector<DisplayPreset>> parse_display_presets(const Json& value) {
  // Anything but an array fails with invalid_type. An empty array gives no presets; otherwise the
  // elements are read in order, and the first bad one fails the list.
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<DisplayPreset> presets;
  for (const auto& element : value) presets.push_back(TRY(parse_display_preset(element)));
  return presets;
}

// Floats go out through json::f32 and the temperature as an integer, the forms read back by
// read_f32 and read_u32.
Json display_config_json(const DisplayConfig& config) {
  Json monitors = Json::object();
  for (const auto& [id, d] : config.monitors) {
    Json m = Json::object();
    m["on"] = d.on;
    m["gamma"] = json::f32(d.gamma);
    m["brightness"] = json::f32(d.brightness);
    m["contrast"] = json::f32(d.contrast);
    m["temperature"] = d.temperature;
    m["preset"] = d.preset;
    m["only_in_game"] = d.only_in_game;
    monitors[id] = std::move(m);
  }
  // The presets are written as an array, so their vector order is what parse_display_presets reads
  // back.
  Json presets = Json::array();
  for (const auto& p : config.presets) {
    Json e = Json::object();
    e["id"] = p.id;
    e["name"] = p.name;
    e["gamma"] = json::f32(p.gamma);
    e["brightness"] = json::f32(p.brightness);
    e["contrast"] = json::f32(p.contrast);
    e["temperature"] = p.temperature;
    presets.push_back(std::move(e));
  }
  Json out = Json::object();
  out["monitors"] = std::move(monitors);
  out["presets"] = std::move(presets);
  return out;
}

}  // namespace zembra
