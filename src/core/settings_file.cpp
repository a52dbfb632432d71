/*
 * Reads settings.json from the data folder, migrates it, stamps it with the running version and
 * writes it back. read_settings_file records whether a file existed, the bytes it read and whether
 * the file must be protected. settle_loaded_settings then migrates the record and saves it only
 * when the version changed, the file is not protected and it still holds those bytes.
 * save_settings creates the folder first and writes the pretty JSON atomically.
 */
#include "core/settings_file.h"

#include "common/files.h"
#include "common/json.h"
#include "core/log.h"
#include "core/settings_json.h"

namespace zembra {

namespace fs = std::filesystem;

Result<Settings> parse_settings_json(std::string_view text) {
  return settings_from_value(TRY(json::parse_text(text)));
}

SettingsRead read_settings_file(const fs::path& data_dir) {
  fs::path path = data_dir / "settings.json";
  SettingsRead read;
  read.settings = default_settings();
  read.existed = !files::nothing_at(path);
  if (!read.existed) return read;

  // The read is capped at json::kMaxFileBytes. If it fails, the defaults are kept and protect is
  // set, so nothing later overwrites a file that could not be read.
  auto file = files::read_file_stamped(path, json::kMaxFileBytes);
  if (!file) {
    log_fmt("[settings] settings.json could not be read ({}); started from the defaults and left the file as it is",
            file.error());
    read.protect = true;
    return read;
  }
  auto parsed = parse_settings_json(file->bytes);
  if (parsed) {
    read.settings = std::move(*parsed);
  } else if (auto kept = files::keep_refused_copy(path, file->bytes)) {
    log_fmt("[settings] settings.json could not be read ({}); kept it as {} and started from the defaults",
            parsed.error(), kept->filename().string());
  } else {
    log_fmt("[settings] settings.json could not be read ({}) nor kept aside ({}); started from the defaults and "
            "left the file as it is", parsed.error(), kept.error());
    read.protect = true;
  }
  read.seen = std::move(*file);
  return read;
}

LoadedSettings settle_loaded_settings(const fs::path& data_dir, SettingsRead read, std::string_view version) {
  LoadedSettings loaded{std::move(read.settings), false, read.protect};
  // A record with play_sound false becomes clip_sound "off" with play_sound true. After that, only
  // clip_sound says whether a sound plays.
  if (!loaded.settings.play_sound) {
    loaded.settings.clip_sound = "off";
    loaded.settings.play_sound = true;
  }
  if (loaded.settings.last_version == version) return loaded;

  // With no file at all, the record is still saved but the start is not reported as updated.
  loaded.updated = read.existed;
  loaded.settings.last_version = std::string(version);
  if (read.protect) return loaded;
  // Another program may have written the file since it was read; its version wins over ours.
  if (!files::unchanged_since(data_dir / "settings.json", read.seen)) {
    log_line("[settings] settings.json changed while Zembra! started; left it as it is");
    return loaded;
  }
  (void)save_settings(data_dir, loaded.settings);
  return loaded;
}

LoadedSettings load_settings(const fs::path& data_dir, std::string_view version) {
  return settle_loaded_settings(data_dir, read_settings_file(data_dir), version);
}

Result<std::string> serialize_settings_pretty(const Settings& settings) {
  return json::dump_pretty(TRY(settings_to_json(settings)));
}

Result<void> save_settings(const fs::path& data_dir, const Settings& settings) {
  TRY_VOID(files::create_dirs(data_dir));
  auto text = TRY(serialize_settings_pretty(settings));
  return files::write_file_atomic(data_dir / "settings.json", text, files::Privacy::Private);
}

}  // namespace zembra
