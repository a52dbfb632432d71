#include "core/settings_file.h"

#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "core/log.h"
#include "core/settings_json.h"

namespace zembra {

namespace fs = std::filesystem;

Result<Settings> parse_settings_json(std::string_view text) {
  return settings_from_value(TRY(json::parse_text(text)));
}

LoadedSettings load_settings(const fs::path& data_dir, std::string_view version) {
  fs::path path = data_dir / "settings.json";
  std::error_code ec;
  bool existed = fs::exists(fs::symlink_status(path, ec)) && !ec;

  LoadedSettings loaded{default_settings(), false};
  if (auto text = files::read_file(path, json::kMaxFileBytes)) {
    if (auto parsed = parse_settings_json(*text)) {
      loaded.settings = std::move(*parsed);
    } else if (files::keep_refused_copy(path)) {
      log_fmt("[settings] settings.json could not be read ({}); kept it as settings.json.bad and started from "
              "the defaults", parsed.error());
    }
  }

  if (!loaded.settings.play_sound) {
    loaded.settings.clip_sound = "off";
    loaded.settings.play_sound = true;
  }

  if (loaded.settings.last_version != version) {
    loaded.updated = existed;
    loaded.settings.last_version = std::string(version);
    (void)save_settings(data_dir, loaded.settings);
  }
  return loaded;
}

Result<std::string> serialize_settings_pretty(const Settings& settings) {
  return json::dump_pretty(TRY(settings_to_json(settings)));
}

Result<void> save_settings(const fs::path& data_dir, const Settings& settings) {
  TRY_VOID(files::create_dirs(data_dir));
  auto text = TRY(serialize_settings_pretty(settings));
  return files::write_file_atomic(data_dir / "settings.json", text);
}

}  // namespace zembra
