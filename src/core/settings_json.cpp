/*
 * Converts Settings to and from JSON through one table that pairs each key with a reader and a
 * writer function pointer. settings_to_json walks the table in order to build an object.
 * settings_from_value starts from the defaults and either looks each object key up through
 * settings_field or assigns array elements by position. Per-game entries use their own field table
 * through json::read_record and a hand-written writer. serialize_settings, emit_settings_changed
 * and serialize_path_field reuse the same writers for the compact front-end payload and for other
 * records.
 */
#include "core/settings_json.h"

#include "core/display_config.h"
#include "core/events.h"
#include "platform/desktop.h"

namespace zembra {

using json::Json;

namespace {

// Holds one entry per Settings member: its key, a reader that stores the converted value into the
// record, and a writer that turns the member into JSON.
struct SettingsField {
  std::string_view key;
  Result<void> (*read)(Settings&, const Json&);
  Result<Json> (*write)(const Settings&);
};

// The field name is used both as the key string (#name) and as the member access, so the key
// always matches the member. The captureless lambdas convert to SettingsField's plain function
// pointers. A failing reader returns through TRY before the member is assigned.
#define ZEMBRA_FIELD(name, reader, writer)                                                              \
  SettingsField {                                                                                       \
    #name, [](Settings& s, const Json& v) -> Result<void> { s.name = TRY(reader(v)); return {}; },       \
        [](const Settings& s) -> Result<Json> { return writer(s.name); }                                \
  }

Json plain(const auto& value) { return Json(value); }
Json float_value(float value) { return json::f32(value); }

// Anything but a JSON string fails with a message that expects a "path string".
Result<std::filesystem::path> read_path(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "path string"));
  return std::filesystem::path(v.get<std::string>());
}

Result<std::optional<std::uint32_t>> read_optional_u32(const Json& v) {
  return json::read_optional<std::uint32_t>(v, json::read_u32);
}
Result<std::optional<bool>> read_optional_bool(const Json& v) { return json::read_optional<bool>(v, json::read_bool); }

// clip_seconds, popup and sound are optional values, while dont_record must be a plain bool.
const json::Field<GameSettings> kGameSettingsFields[] = {
    {"clip_seconds",
     [](GameSettings& g, const Json& v) -> Result<void> { g.clip_seconds = TRY(read_optional_u32(v)); return {}; }},
    {"dont_record",
     [](GameSettings& g, const Json& v) -> Result<void> { g.dont_record = TRY(json::read_bool(v)); return {}; }},
    {"popup", [](GameSettings& g, const Json& v) -> Result<void> { g.popup = TRY(read_optional_bool(v)); return {}; }},
    {"sound", [](GameSettings& g, const Json& v) -> Result<void> { g.sound = TRY(read_optional_bool(v)); return {}; }},
};

Result<GameSettings> read_game_settings(const Json& v) {
  return json::read_record<GameSettings>(v, "struct GameSettings", kGameSettingsFields, {});
}

Result<std::unordered_map<std::string, GameSettings>> read_game_settings_map(const Json& v) {
  return json::read_map<GameSettings>(v, read_game_settings);
}

// An unset optional is written as null, and a set one as its value.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// The four keys are spelled out here, while reading goes through kGameSettingsFields, so a new
// per-game field must be added in both places.
Json game_settings_json(const std::unordered_map<std::string, GameSettings>& games) {
  return json::write_map(games, [](const GameSettings& g) {
    Json e = Json::object();
    e["clip_seconds"] = optional_json(g.clip_seconds);
    e["dont_record"] = g.dont_record;
    e["popup"] = optional_json(g.popup);
    e["sound"] = optional_json(g.sound);
    return e;
  });
}

Result<Json> path_json(const std::filesystem::path& p) { return json::path_text(p); }

// Declaration order: the order of the keys in every JSON form of the record and of an array form's elements.
const SettingsField kFields[] = {
    ZEMBRA_FIELD(clip_seconds, json::read_u32, plain),
    ZEMBRA_FIELD(fps, json::read_u32, plain),
    ZEMBRA_FIELD(resolution, json::read_string, plain),
    ZEMBRA_FIELD(quality, json::read_string, plain),
    ZEMBRA_FIELD(monitor, json::read_u32, plain),
    ZEMBRA_FIELD(hotkey, json::read_string, plain),
    ZEMBRA_FIELD(squad_hotkey, json::read_string, plain),
    ZEMBRA_FIELD(output_dir, read_path, path_json),
    ZEMBRA_FIELD(record_system_audio, json::read_bool, plain),
    ZEMBRA_FIELD(record_mic, json::read_bool, plain),
    ZEMBRA_FIELD(mic_volume, json::read_f32, float_value),
    ZEMBRA_FIELD(mic_device, json::read_string, plain),
    ZEMBRA_FIELD(separate_mic_track, json::read_bool, plain),
    ZEMBRA_FIELD(auto_start, json::read_bool, plain),
    ZEMBRA_FIELD(launch_on_startup, json::read_bool, plain),
    ZEMBRA_FIELD(tray_hint_shown, json::read_bool, plain),
    ZEMBRA_FIELD(buffer_in_ram, json::read_bool, plain),
    ZEMBRA_FIELD(play_sound, json::read_bool, plain),
    ZEMBRA_FIELD(clip_sound, json::read_string, plain),
    ZEMBRA_FIELD(clip_sound_path, json::read_string, plain),
    ZEMBRA_FIELD(clip_sound_volume, json::read_f32, float_value),
    ZEMBRA_FIELD(app_volumes, json::read_f32_map, json::f32_map),
    ZEMBRA_FIELD(other_apps_volume, json::read_f32, float_value),
    ZEMBRA_FIELD(last_version, json::read_string, plain),
    ZEMBRA_FIELD(theme, json::read_string, plain),
    ZEMBRA_FIELD(encoder, json::read_string, plain),
    ZEMBRA_FIELD(save_popup, json::read_bool, plain),
    ZEMBRA_FIELD(name_by_game, json::read_bool, plain),
    ZEMBRA_FIELD(discord_activity, json::read_bool, plain),
    ZEMBRA_FIELD(squad_clips, json::read_bool, plain),
    ZEMBRA_FIELD(share_activity, json::read_bool, plain),
    ZEMBRA_FIELD(share_notify, json::read_bool, plain),
    ZEMBRA_FIELD(ask_link_name, json::read_bool, plain),
    ZEMBRA_FIELD(game_settings, read_game_settings_map, game_settings_json),
    ZEMBRA_FIELD(hidden_games, json::read_string_list, json::string_list),
    ZEMBRA_FIELD(game_folders, json::read_bool, plain),
    ZEMBRA_FIELD(game_folders_sorted, json::read_bool, plain),
    ZEMBRA_FIELD(screenshot_hotkey, json::read_string, plain),
    ZEMBRA_FIELD(snip_hotkey, json::read_string, plain),
    ZEMBRA_FIELD(keep_shots_forever, json::read_bool, plain),
    ZEMBRA_FIELD(shot_raw_link, json::read_bool, plain),
    ZEMBRA_FIELD(display_config, parse_display_config, display_config_json),
};
// Adding or removing a table entry breaks the build until this count is changed too.
static_assert(std::size(kFields) == 42);

#undef ZEMBRA_FIELD

}  // namespace

// Searches the table linearly and returns a 1-based position. For example, "clip_seconds" gives 1
// and "display_config" gives 42, so callers subtract 1 to index kFields.
std::optional<int> settings_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].key == key) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

Result<Json> settings_to_json(const Settings& settings) {
  Json out = Json::object();
  // Keys are inserted in table order, and the first writer that fails abandons the whole object.
  for (const auto& field : kFields) out[std::string(field.key)] = TRY(field.write(settings));
  return out;
}

Result<std::string> serialize_settings(const Settings& settings) {
  return json::dump_compact(TRY(settings_to_json(settings)));
}

Result<Settings> settings_from_value(const Json& value) {
  if (!value.is_object() && !value.is_array()) return fail(json::invalid_type(value, "struct Settings"));
  Settings record = default_settings();
  // Marks fields already set from the object, so a key that appears twice fails with
  // duplicate_field instead of letting the later value win.
  std::vector<bool> seen(std::size(kFields), false);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      auto index = settings_field(key);
      // Unknown keys are skipped, and fields whose keys never appear keep their defaults.
      if (!index) continue;
      std::size_t i = static_cast<std::size_t>(*index - 1);
      if (seen[i]) return fail(json::duplicate_field(key));
      seen[i] = true;
      TRY_VOID(kFields[i].read(record, member));
    }
    return record;
  }
  std::size_t i = 0;
  for (const auto& element : value) {
    // An array may be shorter than the table, and the trailing fields then keep their defaults. A
    // 43rd element fails. Elements map by position: element 0 goes to clip_seconds and element 10
    // to mic_volume.
    if (i == std::size(kFields)) return fail(json::invalid_length(value.size(), "fewer elements in array"));
    TRY_VOID(kFields[i].read(record, element));
    ++i;
  }
  return record;
}

Settings settings_snapshot(App app) { return app.state.settings.copy(); }

Result<void> emit_settings_changed(App app, const Settings& settings) {
  auto payload = TRY(serialize_settings(settings));
  // The event carries the compact JSON text, not a Json value.
  app.desktop.emit(events::kSettingsChanged, std::move(payload));
  return {};
}

Result<void> serialize_path_field(Json& object, std::string_view key, const std::filesystem::path& path) {
  object[std::string(key)] = TRY(json::path_text(path));
  return {};
}

}  // namespace zembra
