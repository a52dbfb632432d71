// The user's settings: one record of 42 fields, stored in settings.json and exchanged with the front end.
// The field order below is the key order of every JSON form of the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace zembra {

struct GameSettings {
  std::optional<std::uint32_t> clip_seconds;  // none: the global clip_seconds
  bool dont_record = false;
  std::optional<bool> popup;  // none: save_popup
  std::optional<bool> sound;  // false silences the clip sound for this game

  bool operator==(const GameSettings&) const = default;
};

// Display colour of one monitor; the defaults are the neutral setting.
struct DisplaySettings {
  bool on = false;
  float gamma = 1.0f;
  float brightness = 0.0f;
  float contrast = 1.0f;
  std::uint32_t temperature = 6500;
  std::string preset = "normal";
  bool only_in_game = false;

  bool operator==(const DisplaySettings&) const = default;
};

struct DisplayPreset {
  std::string id;
  std::string name;
  float gamma = 0.0f;
  float brightness = 0.0f;
  float contrast = 0.0f;
  std::uint32_t temperature = 0;

  bool operator==(const DisplayPreset&) const = default;
};

struct DisplayConfig {
  std::unordered_map<std::string, DisplaySettings> monitors;  // keyed by the display's device id
  std::vector<DisplayPreset> presets;

  bool operator==(const DisplayConfig&) const = default;
};

struct Settings {
  std::uint32_t clip_seconds = 30;
  std::uint32_t fps = 60;
  std::string resolution = "native";
  std::string quality = "medium";
  std::uint32_t monitor = 0;
  std::string hotkey = "F8";
  std::string squad_hotkey = "F9";
  std::filesystem::path output_dir;
  bool record_system_audio = true;
  bool record_mic = false;
  float mic_volume = 1.0f;
  std::string mic_device;
  bool separate_mic_track = true;
  bool auto_start = true;
  bool launch_on_startup = true;
  bool tray_hint_shown = false;
  bool buffer_in_ram = false;
  bool play_sound = true;
  std::string clip_sound = "chime";
  std::string clip_sound_path;
  float clip_sound_volume = 1.0f;
  std::unordered_map<std::string, float> app_volumes;
  float other_apps_volume = 1.0f;
  std::string last_version;
  std::string theme = "mica";
  std::string encoder = "auto";
  bool save_popup = true;
  bool name_by_game = true;
  bool discord_activity = true;
  bool squad_clips = true;
  bool share_activity = true;
  bool share_notify = true;
  bool ask_link_name = true;
  std::unordered_map<std::string, GameSettings> game_settings;
  std::vector<std::string> hidden_games;
  bool game_folders = true;
  bool game_folders_sorted = false;
  std::string screenshot_hotkey = "F7";
  std::string snip_hotkey = "PrintScreen";
  bool keep_shots_forever = false;
  bool shot_raw_link = false;
  DisplayConfig display_config;
};

// A complete record of defaults; the clips folder is looked up afresh on each call.
Settings default_settings();

// The clips folder a new installation uses: the Videos folder (else the home folder, else ".") + "Zembra!".
std::filesystem::path default_output_dir();

// The clips folder must be a full path: a relative one would follow the app's working folder, and the folder is
// what the pages may load files from and what the clip commands act in. So it is also never the root of the file
// system, the home folder itself, a system folder (or below one), a folder such as /home or /tmp itself, or the
// app's own data folders. Fails with the sentence the settings screen shows.
Result<void> check_output_dir(const std::filesystem::path& dir);

// A stored clips folder that check_output_dir refuses gives way to the default; returns the reason when it did.
std::optional<std::string> replace_unusable_output_dir(Settings& settings);

// The longest configured clip length in seconds: clip_seconds and every per-game clip_seconds, clamped to
// 5..600. The replay buffer is sized from it.
std::uint32_t longest_clip_seconds(const Settings& settings);

// The capture gain per application, keyed by lower-cased executable name; never edited in place, replaced whole.
// The audio threads share it with the volume commands.
struct AppVolumes {
  std::unordered_map<std::string, float> app_volumes;
  float other_apps_volume = 1.0f;
};
AppVolumes app_volumes_from(const Settings& settings);

}  // namespace zembra
