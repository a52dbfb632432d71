/*
 * Tests the settings record from every side: its default values, the pretty file form checked
 * against a golden fixture, the strict reader that takes a file whole or not at all, and loading
 * with migration and version checks. They also cover fallbacks that log one line and keep a
 * refused file aside as settings.json.bad, settings.json.bad.1 and so on, saves racing each other,
 * and the reader for values the front end sends. Each case that touches disk gets its own TempDir.
 * LogWatch catches the log lines so exact messages can be compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "common/files.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "core/settings_json.h"
#include "fakes/log_watch.h"
#include "fakes/small_tmpfs.h"
#include "fakes/temp_dir.h"

namespace zembra {
namespace {

using testing::LogWatch;
using testing::TempDir;
using testing::Tmpfs;
using testing::with_small_tmpfs;
namespace fs = std::filesystem;

// An ASSERT inside a helper only returns from the helper: a failed write is recorded, but the
// calling test keeps running.
void write(const fs::path& file, std::string_view bytes) { ASSERT_TRUE(files::write_file_atomic(file, bytes)); }

// Fixes output_dir so that serialized text and comparisons do not depend on the default folder the
// machine would give.
Settings defaults_at(const std::filesystem::path& output_dir) {
  Settings s = default_settings();
  s.output_dir = output_dir;
  return s;
}

// The array form of a valid record (42 values in field order), and the same with one more valid value.
std::pair<std::string, std::string> valid_arrays() {
  // The 42 values are taken in the order items() yields them, and the array form needs that to
  // match field order. So this only holds while parse_text keeps the key order of the serialized
  // text.
  auto record = json::parse_text(*serialize_settings(defaults_at("/v/Zembra!")));
  json::Json values = json::Json::array();
  for (const auto& [key, value] : record->items()) values.push_back(value);
  std::string all_42 = json::dump_compact(values);
  // A valid value is appended, so the 43-value array can be refused for its length alone and not
  // for a bad element.
  values.push_back(30);
  return {all_42, json::dump_compact(values)};
}

TEST(Settings, defaults_hold_the_documented_values) {
  Settings s = default_settings();
  EXPECT_EQ(s.output_dir.filename(), "Zembra!");
  EXPECT_TRUE(s.app_volumes.empty() && s.game_settings.empty() && s.hidden_games.empty());
  EXPECT_TRUE(s.display_config.monitors.empty() && s.display_config.presets.empty());
  const bool flags[] = {s.record_system_audio, s.record_mic,       s.separate_mic_track, s.auto_start,
                        s.launch_on_startup,   s.tray_hint_shown,  s.buffer_in_ram,      s.play_sound,
                        s.save_popup,          s.name_by_game,     s.discord_activity,   s.squad_clips,
                        s.share_activity,      s.share_notify,     s.ask_link_name,      s.game_folders,
                        s.game_folders_sorted, s.keep_shots_forever, s.shot_raw_link};
  // The array holds 19 flags and 13 must be on. Only the count is checked, so swapping which flags
  // default to true would still pass.
  EXPECT_EQ(std::count(std::begin(flags), std::end(flags), true), 13);
}

TEST(SettingsFile, default_file_matches_the_golden_file_byte_for_byte) {
  // A byte-for-byte comparison catches any change of key order, indentation or number format in
  // the pretty writer.
  auto golden = files::read_file(std::filesystem::path(ZEMBRA_FIXTURES) / "settings/default.json");
  ASSERT_TRUE(golden);
  auto text = serialize_settings_pretty(defaults_at("/home/player/Videos/Zembra!"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *golden);
}

// Every case reads the file text; a refused file falls back to the complete defaults.
TEST(SettingsFile, reader_takes_a_file_whole_or_not_at_all) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint32_t clip_seconds;  // expected when accepted
  };
  // Worked cases: "{}" is accepted and keeps the default 30 seconds. A BOM, blank text, trailing
  // text or a trailing comma refuses the file. So does a float or negative value where an integer
  // is expected, and so does 1e39, which no float holds. A repeated top-level key refuses it,
  // while a repeated key inside app_volumes is accepted, with the last value winning (0.7 below).
  // Unknown keys are ignored even when nested, and "[45, 30]" fills fields by position.
  const Case cases[] = {
      {"", false, 0},
      {"   \n", false, 0},
      {"\xEF\xBB\xBF{}", false, 0},
      {"{}", true, 30},
      {R"({"fps": 30.0})", false, 0},
      {R"({"fps": -1})", false, 0},
      {R"({"mic_volume": null})", false, 0},
      {R"({"mic_volume": "1"})", false, 0},
      {R"({"clip_seconds": 45, "x": {"y": [1, {"z": null}]}})", true, 45},
      {R"({"fps": 30, "fps": 60})", false, 0},
      {R"({"app_volumes": {"game.exe": 0.5, "game.exe": 0.7}})", true, 30},
      {"[45, 30]", true, 45},
      {R"({"game_settings": {"Doom": {}}})", true, 30},
      {R"({"game_settings": {"Doom": {"dont_record": null}}})", false, 0},
      {R"({"clip_seconds": 45} x)", false, 0},
      {R"({"clip_seconds": 45,})", false, 0},
      {R"({"mic_volume": 1e39})", false, 0},
      {R"({"display_config": {"monitors": {"DP-1": {"on": true}}}})", true, 30},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    // The value is checked only when both sides agree the text parses; a disagreement has already
    // failed on the line above.
    if (parsed && c.accepted) {
      EXPECT_EQ(parsed->clip_seconds, c.clip_seconds) << c.text;
    }
  }
  EXPECT_FLOAT_EQ(parse_settings_json(R"({"app_volumes": {"g": 0.5, "g": 0.7}})")->app_volumes.at("g"), 0.7f);
  auto array_form = parse_settings_json("[45, 30]");
  EXPECT_EQ(array_form->fps, 30u);
  // Fields after the two given values keep their defaults, so resolution stays "native".
  EXPECT_EQ(array_form->resolution, "native");
  // The array form takes at most 42 values: 43 valid ones are refused for their number alone.
  auto [all_42, all_43] = valid_arrays();
  EXPECT_TRUE(parse_settings_json(all_42));
  auto too_long = parse_settings_json(all_43);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 43, expected fewer elements in array");
  // Empty objects under monitors and presets must read as default-constructed values, not as
  // errors.
  auto neutral = parse_settings_json(R"({"display_config": {"monitors": {"DP-1": {}}, "presets": [{}]}})");
  EXPECT_EQ(neutral->display_config.monitors.at("DP-1"), DisplaySettings{});
  EXPECT_EQ(neutral->display_config.presets.at(0), DisplayPreset{});
}

// The steps share one settings.json, so their order matters: each step writes the file the next
// load sees.
TEST(SettingsFile, load_migrates_checks_the_version_and_keeps_a_refused_file) {
  TempDir dir;
  auto settings_path = dir / "settings.json";

  // First start: no file, not an update, the file is written with the version.
  auto first = load_settings(dir.path(), "0.9.2");
  // A first start with no file is not counted as an update, yet the file is still written carrying
  // the running version.
  EXPECT_FALSE(first.updated);
  EXPECT_EQ(parse_settings_json(*files::read_file(settings_path))->last_version, "0.9.2");

  // Same version again: nothing to do.
  EXPECT_FALSE(load_settings(dir.path(), "0.9.2").updated);

  // The former sound switch.
  ASSERT_TRUE(files::write_file_atomic(settings_path, R"({"play_sound": false, "clip_sound": "pop", "last_version": "0.9.2"})"));
  // play_sound false with clip_sound "pop" becomes clip_sound "off" with play_sound back on. The
  // old switch is folded into the sound choice.
  auto migrated = load_settings(dir.path(), "0.9.2");
  EXPECT_EQ(migrated.settings.clip_sound, "off");
  EXPECT_TRUE(migrated.settings.play_sound);

  // A new version.
  ASSERT_TRUE(files::write_file_atomic(settings_path, R"({"last_version": "0.9.1", "fps": 30})"));
  // last_version "0.9.1" against the running "0.9.2" marks an update, and the user's fps of 30 is
  // kept.
  auto updated = load_settings(dir.path(), "0.9.2");
  EXPECT_TRUE(updated.updated);
  EXPECT_EQ(updated.settings.fps, 30u);

  // A refused file: defaults, counted as an update, and the user's file kept aside.
  ASSERT_TRUE(files::write_file_atomic(settings_path, R"({"fps": 30.0, "last_version": "0.9.2"})"));
  // A refused file counts as an update and yields the default fps of 60. The original bytes are
  // copied to settings.json.bad, and settings.json is rewritten with the defaults.
  auto refused = load_settings(dir.path(), "0.9.2");
  EXPECT_TRUE(refused.updated);
  EXPECT_EQ(refused.settings.fps, 60u);
  EXPECT_EQ(*files::read_file(dir / "settings.json.bad"), R"({"fps": 30.0, "last_version": "0.9.2"})");
  EXPECT_EQ(parse_settings_json(*files::read_file(settings_path))->fps, 60u);
}

// Every way settings.json can fail to load: the defaults are used, one log line says why, and whatever the user
// had is either still in place or kept aside under a name of its own.
TEST(SettingsFile, every_fallback_logs_its_reason_and_loses_nothing) {
  enum class After { Defaults, Untouched };  // what settings.json holds after the start-up save
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    // Matched as a substring after a space, which skips the time stamp. An empty string means
    // nothing at all may be logged.
    const char* logged;  // the line's text after its time stamp; "" for none
    After after;
    std::map<std::string, std::string> kept;  // copies beside the file, by name
  };
  const std::string refused = R"({"fps": 30.0, "last_version": "0.9.2"})";
  const std::string also_refused = R"({"fps": "sixty"})";
  // Something that is not a readable regular file (a folder, a FIFO, a self-link) is left
  // untouched with no copy. Readable text that is refused goes to .bad, or to .bad.1 when .bad is
  // already taken. For the UTF-8 case only the message's start is fixed. An older version is a
  // plain update: nothing is logged and nothing is kept.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "", After::Defaults, {}},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); },
       "[settings] settings.json could not be read (Is a directory (os error 21)); started from the defaults and "
       "left the file as it is",
       After::Untouched, {}},
      {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); },
       "[settings] settings.json could not be read (it is not a regular file); started from the defaults and left "
       "the file as it is",
       After::Untouched, {}},
      {"a link to itself", [](const fs::path& f) { fs::create_symlink(f.filename(), f); },
       "[settings] settings.json could not be read (Too many levels of symbolic links (os error 40)); started from "
       "the defaults and left the file as it is",
       After::Untouched, {}},
      {"refused", [&](const fs::path& f) { write(f, refused); },
       "[settings] settings.json could not be read (invalid type: floating point `30.0`, expected u32); kept it as "
       "settings.json.bad and started from the defaults",
       After::Defaults, {{"settings.json.bad", refused}}},
      {"refused again",
       [&](const fs::path& f) {
         write(f.parent_path() / "settings.json.bad", refused);
         write(f, also_refused);
       },
       "[settings] settings.json could not be read (invalid type: string \"sixty\", expected u32); kept it as "
       "settings.json.bad.1 and started from the defaults",
       After::Defaults, {{"settings.json.bad", refused}, {"settings.json.bad.1", also_refused}}},
      {"not UTF-8", [&](const fs::path& f) { write(f, "{\"hotkey\": \"F\xff\"}"); },
       "[settings] settings.json could not be read (", After::Defaults,
       {{"settings.json.bad", "{\"hotkey\": \"F\xff\"}"}}},
      {"an older version", [&](const fs::path& f) { write(f, R"({"fps": 30, "last_version": "0.9.1"})"); }, "",
       After::Defaults, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "settings.json";
    // symlink_status does not follow links, so the self-linking case records and later compares
    // the link itself.
    c.prepare(file);
    auto before = fs::symlink_status(file).type();
    LogWatch log;
    LoadedSettings loaded = load_settings(dir.path(), "0.9.2");
    std::string logged = log.take();

    // Whatever path the load takes, the record carries the running version.
    EXPECT_EQ(loaded.settings.last_version, "0.9.2");
    if (*c.logged) {
      EXPECT_NE(logged.find(std::string(" ") + c.logged), std::string::npos) << logged;
      // Exactly one newline in the captured text means one log line per fallback.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    if (c.after == After::Untouched) {
      EXPECT_EQ(fs::symlink_status(file).type(), before);
    } else {
      auto saved = files::read_file(file);
      ASSERT_TRUE(saved);
      EXPECT_EQ(parse_settings_json(*saved)->last_version, "0.9.2");
    }
    // Every settings.json.* entry is collected, with "?" for one that cannot be read. Comparing
    // the whole map rejects stray copies as well as wrong contents.
    std::map<std::string, std::string> kept;
    for (auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("settings.json.")) kept[name] = files::read_file(entry.path()).value_or("?");
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// A small tmpfs that is full or read-only makes the copy to .bad impossible. The refused file must
// then stay as it was, with no partial file left beside it.
TEST(SettingsFile, a_file_that_cannot_be_kept_aside_is_left_in_place) {
  TempDir dir;
  fs::path data_dir = dir / "roaming";
  fs::create_directories(data_dir);
  const std::string refused = R"({"fps": 30.0})";
  LogWatch log;  // outside the small file system
  struct Case {
    Tmpfs state;
    const char* reason;
  };
  for (const auto& c : {Case{Tmpfs::Full, "No space left on device (os error 28)"},
                        Case{Tmpfs::ReadOnly, "Read-only file system (os error 30)"}}) {
    // Whether a mount is possible depends on the machine. GTEST_SKIP below then skips the
    // remaining states as well.
    auto outcome = with_small_tmpfs(
        data_dir, c.state, [&](const fs::path& d) { write(d / "settings.json", refused); },
        [&]() -> std::string {
          LoadedSettings loaded = load_settings(data_dir, "0.9.2");
          // 60 is the default fps, so any other value means the refused file's content was used.
          if (loaded.settings.fps != 60) return "the defaults were not used";
          if (files::read_file(data_dir / "settings.json") != refused) return "settings.json was changed";
          for (auto& entry : fs::directory_iterator(data_dir)) {
            auto name = entry.path().filename().string();
            // Any entry besides settings.json and the helper's .filler counts as something left
            // behind.
            if (name != "settings.json" && name != ".filler") return "left behind: " + name;
          }
          std::string line = fmt::format(
              "[settings] settings.json could not be read (invalid type: floating point `30.0`, expected u32) nor "
              "kept aside ({}); started from the defaults and left the file as it is", c.reason);
          if (log.take().find(line) == std::string::npos) return "the log has no line: " + line;
          return "";
        });
    if (!outcome.mounted) GTEST_SKIP() << "no small tmpfs can be mounted here: " << outcome.report;
    EXPECT_EQ(outcome.report, "");
  }
}

// Another program writes settings.json while the app starts: what it wrote is never replaced by the defaults.
TEST(SettingsFile, a_file_written_during_start_up_is_not_saved_over) {
  const std::string users = R"({"clip_seconds": 77, "last_version": "0.9.1"})";
  struct Case {
    const char* name;
    std::string first_read;  // what the app reads before the other program finishes
  };
  // Two races: the app first reads a complete older record, or only the first 20 bytes of the
  // user's text.
  const Case cases[] = {
      {"read before the write", R"({"clip_seconds": 30, "last_version": "0.9.1"})"},
      {"read half-written", users.substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir / "settings.json";
    write(file, c.first_read);
    LogWatch log;
    // Reading and settling are split so the test can change the file between them. Settling must
    // notice the change and not save defaults over it.
    SettingsRead read = read_settings_file(dir.path());
    // Truncating and rewriting in place, rather than renaming a new file over it, keeps the same
    // file while its content changes.
    std::ofstream(file, std::ios::trunc) << users;  // in place, as editors and scripts do
    LoadedSettings loaded = settle_loaded_settings(dir.path(), std::move(read), "0.9.2");
    // Both first reads lead to an update: one carries an older version, and the half-written one
    // is refused.
    EXPECT_TRUE(loaded.updated);
    EXPECT_EQ(*files::read_file(file), users);
    EXPECT_NE(log.take().find("[settings] settings.json changed while Zembra! started; left it as it is"),
              std::string::npos);
  }
}

TEST(SettingsFile, concurrent_saves_never_mix_two_records) {
  TempDir dir;
  Settings a = defaults_at("/a");
  a.clip_seconds = 11;
  a.hidden_games.assign(2000, "Game A");
  Settings b = defaults_at("/b");
  b.clip_seconds = 22;
  b.hidden_games.assign(50, "B");
  std::vector<std::thread> savers;
  // Eight threads make 25 saves each, 200 in all, with odd i saving a and even i saving b. The
  // 2000-entry record is much longer than the 50-entry one, so a torn or interleaved write would
  // show.
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) ASSERT_TRUE(save_settings(dir.path(), i % 2 ? a : b));
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read_file(dir / "settings.json");
      // A failed read, such as before the first save lands, is skipped rather than counted as a
      // failure.
      if (!text) continue;
      auto parsed = parse_settings_json(*text);
      ASSERT_TRUE(parsed);
      ASSERT_TRUE(parsed->clip_seconds == 11 || parsed->clip_seconds == 22);
      // The hidden_games count must match the clip_seconds it came with: 2000 with 11, 50 with 22.
      // Half of one record with half of the other fails here.
      ASSERT_EQ(parsed->hidden_games.size(), parsed->clip_seconds == 11 ? 2000u : 50u);
    }
  });
  for (auto& t : savers) t.join();
  // Set only after every saver has joined, so the reader keeps checking through the last save.
  done = true;
  reader.join();
}

TEST(SettingsFile, save_errors_carry_the_system_text) {
  TempDir dir;
  // A folder where the file should be makes the save fail with the system's own text.
  std::filesystem::create_directories(dir / "settings.json");
  auto r = save_settings(dir.path(), default_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // An output_dir that is not valid UTF-8 cannot be written as JSON, so serialization refuses it.
  auto bad_path = save_settings(dir.path(), defaults_at("/home/\xff"));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), "path contains invalid UTF-8 characters");
}

// What the front end sends arrives already parsed: keys once, visited in byte order.
TEST(SettingsJson, front_end_reader_messages) {
  struct Case {
    const char* args;
    const char* message;  // nullptr: accepted
  };
  // Each message names the type that was expected. With fps and clip_seconds both wrong,
  // clip_seconds is reported because it sorts first. In "[1,2,3]" the third position is
  // resolution, a string, so the integer 3 is refused.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"foo": 1})", nullptr},
      {R"({"mic_volume": 1})", nullptr},
      {R"({"clip_seconds": 30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"clip_seconds": -5})", "invalid value: integer `-5`, expected u32"},
      {R"({"hotkey": null})", "invalid type: null, expected a string"},
      {R"({"hidden_games": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"fps": "60", "clip_seconds": "30"})", "invalid type: string \"30\", expected u32"},
      {R"({"game_settings": {"Doom": {"dont_record": null}}})", "invalid type: null, expected a boolean"},
      {R"({"game_settings": {"Doom": 5}})", "invalid type: integer `5`, expected struct GameSettings"},
      {R"({"game_settings": []})", "invalid type: sequence, expected a map"},
      {R"({"app_volumes": {"a": "1"}})", "invalid type: string \"1\", expected f32"},
      {R"({"output_dir": 5})", "invalid type: integer `5`, expected path string"},
      {R"({"display_config": 5})", "invalid type: integer `5`, expected struct DisplayConfig"},
      {R"({"display_config": {"monitors": {"a": {"temperature": 6500.5}}}})",
       "invalid type: floating point `6500.5`, expected u32"},
      {"[1,2,3]", "invalid type: integer `3`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto value = json::parse_args(c.args);
    // The JSON text itself must parse, since these cases test settings_from_value and not the
    // parser.
    ASSERT_TRUE(value) << c.args;
    auto read = settings_from_value(*value);
    if (!c.message) {
      EXPECT_TRUE(read) << c.args << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), c.message) << c.args;
    }
  }
  auto [all_42, all_43] = valid_arrays();
  EXPECT_TRUE(settings_from_value(*json::parse_args(all_42)));
  auto too_long = settings_from_value(*json::parse_args(all_43));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 43, expected fewer elements in array");
  // Positions one to three are clip_seconds, fps and resolution; quality, the next field, keeps
  // its default "medium".
  auto three = settings_from_value(*json::parse_args("[31, 61, \"720p\"]"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->resolution, "720p");
  EXPECT_EQ(three->quality, "medium");
  auto per_game = settings_from_value(*json::parse_args(R"({"game_settings": {"Doom": {"dont_record": true}}})"));
  // Only the second GameSettings field, dont_record, is set; the other three stay empty.
  EXPECT_EQ(per_game->game_settings.at("Doom"), (GameSettings{std::nullopt, true, std::nullopt, std::nullopt}));
}

TEST(SettingsJson, compact_form_lists_all_keys_in_order_with_float_rules) {
  Settings s = defaults_at("/v/Zembra!");
  s.app_volumes["game.exe"] = 0.75f;
  s.mic_volume = std::numeric_limits<float>::infinity();
  auto text = serialize_settings(s);
  ASSERT_TRUE(text);
  // The compact form writes every key in field order with no spaces, and an infinite mic_volume is
  // written as null.
  EXPECT_TRUE(text->starts_with(R"({"clip_seconds":30,"fps":60,"resolution":"native",)")) << *text;
  EXPECT_NE(text->find(R"("mic_volume":null,)"), std::string::npos);
  EXPECT_NE(text->find(R"("app_volumes":{"game.exe":0.75},)"), std::string::npos);
  EXPECT_TRUE(text->ends_with(R"("display_config":{"monitors":{},"presets":[]}})"));
  // settings_field gives a key's 1-based position, from 1 for clip_seconds to 42 for
  // display_config, and is case-sensitive.
  EXPECT_EQ(*settings_field("clip_seconds"), 1);
  EXPECT_EQ(*settings_field("display_config"), 42);
  EXPECT_FALSE(settings_field("Clip_seconds"));
  // The file form and the exchange form read back to the same record.
  s.mic_volume = 0.8f;
  s.game_settings["Doom"] = GameSettings{45, true, false, std::nullopt};
  s.display_config.presets.push_back(DisplayPreset{"p1", "Warm", 0.9f, 0.1f, 1.1f, 5000});
  // The exchange reader and the pretty file form must both read back to a record whose compact
  // text is identical to the original's.
  auto back = settings_from_value(*json::parse_args(*serialize_settings(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*serialize_settings(*back), *serialize_settings(s));
  EXPECT_EQ(*serialize_settings(*parse_settings_json(*serialize_settings_pretty(s))), *serialize_settings(s));
}

}  // namespace
}  // namespace zembra
