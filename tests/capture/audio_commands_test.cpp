/*
 * Checks the per-application volume commands, the microphone order and the helpers that choose and
 * mix application audio. Each volume test gives an AppState a fresh TempDir as its data folder and
 * a FakeDesktop, then reads the level back from the settings, the live app_volumes table and
 * settings.json parsed again. The capture tests call wanted_apps, capturing_line, owning_capture
 * and the StreamSum functions directly on hand-built tables.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "capture/app_audio.h"
#include "capture/audio_commands.h"
#include "capture/mic_list.h"
#include "common/files.h"
#include "core/settings_file.h"
#include "fakes/desktop_fake.h"

namespace {

using namespace zembra;
namespace fs = std::filesystem;

// A folder unique to this process and this instance, removed with its contents when the object is
// destroyed.
class TempDir {
 public:
  TempDir() {
    // Static, so two TempDirs in one process get different paths.
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("zembra-audio-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct VolumeCase {
  const char* what;
  std::optional<std::string> exe;
  float volume;
  std::optional<std::string> stored_key;  // none: other_apps_volume
  float stored;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.what; }


class SetAppVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(SetAppVolume, stores_the_clamped_level_in_settings_the_live_table_and_the_file) {
  const auto& c = GetParam();
  TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  zembra::testing::FakeDesktop desktop;
  ASSERT_TRUE(set_app_volume(App{state, desktop}, c.exe, c.volume));

  auto settings = state.settings.copy();
  auto live = state.app_volumes->read();
  // Parsing the file back shows the level was saved, not only held in memory.
  auto saved = files::read_file(dir.path() / "settings.json");
  ASSERT_TRUE(saved) << saved.error();
  auto on_disk = parse_settings_json(*saved);
  ASSERT_TRUE(on_disk) << on_disk.error();
  if (c.stored_key) {
    EXPECT_EQ(settings.app_volumes.at(*c.stored_key), c.stored);
    EXPECT_EQ(live.app_volumes.at(*c.stored_key), c.stored);
    EXPECT_EQ(on_disk->app_volumes.at(*c.stored_key), c.stored);
    // A single key: the name was stored lower-cased, not beside its original spelling.
    EXPECT_EQ(settings.app_volumes.size(), 1u);
  } else {
    EXPECT_EQ(settings.other_apps_volume, c.stored);
    EXPECT_EQ(live.other_apps_volume, c.stored);
    EXPECT_EQ(on_disk->other_apps_volume, c.stored);
    EXPECT_TRUE(settings.app_volumes.empty());
  }
}

// The stored level is clamped to 0..2, so 3.5 becomes 2.0 and -1.0 becomes 0.0. Names use the
// index because the descriptions hold spaces.
INSTANTIATE_TEST_SUITE_P(Table, SetAppVolume,
                         ::testing::Values(VolumeCase{"key lower-cased", "Game.EXE", 1.5f, "game.exe", 1.5f},
                                           VolumeCase{"Unicode lower-casing", "ÉCLAIR.EXE", 1.0f, "éclair.exe", 1.0f},
                                           VolumeCase{"above 2", "a.exe", 3.5f, "a.exe", 2.0f},
                                           VolumeCase{"below 0", "a.exe", -1.0f, "a.exe", 0.0f},
                                           VolumeCase{"an empty name is a key", "", 0.25f, "", 0.25f},
                                           VolumeCase{"no exe: the other applications", std::nullopt, 0.5f,
                                                      std::nullopt, 0.5f}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(AppVolumeCommands, reset_removes_the_level_and_still_saves_when_there_was_none) {
  TempDir dir;
  AppState state;
  state.data_dir = dir.path();
  zembra::testing::FakeDesktop desktop;
  App app{state, desktop};
  // A level of 0 is stored as an entry, not taken as a removal.
  ASSERT_TRUE(set_app_volume(app, "Game.exe", 0.0f));
  EXPECT_EQ(state.app_volumes->read().app_volumes.at("game.exe"), 0.0f);
  ASSERT_TRUE(reset_app_volume(app, "GAME.EXE"));
  EXPECT_TRUE(state.settings.copy().app_volumes.empty());
  EXPECT_TRUE(state.app_volumes->read().app_volumes.empty());

  fs::remove(dir.path() / "settings.json");
  // With the file gone and nothing to remove, reset still writes settings.json.
  ASSERT_TRUE(reset_app_volume(app, "never-set.exe"));
  EXPECT_TRUE(fs::exists(dir.path() / "settings.json"));
}

TEST(AppVolumeCommands, an_unwritable_settings_file_is_the_error_but_the_level_applies) {
  TempDir dir;
  AppState state;
  // A data folder below a plain file can never be created.
  ASSERT_TRUE(files::write_file_atomic(dir.path() / "plain", "x"));
  state.data_dir = dir.path() / "plain" / "data";
  zembra::testing::FakeDesktop desktop;
  App app{state, desktop};
  auto r = set_app_volume(app, "game.exe", 0.5f);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The level reaches the live table and the settings even though saving failed.
  EXPECT_EQ(state.app_volumes->read().app_volumes.at("game.exe"), 0.5f);
  EXPECT_EQ(state.settings.copy().app_volumes.at("game.exe"), 0.5f);
  auto reset = reset_app_volume(app, "game.exe");
  ASSERT_FALSE(reset);
  // Reset fails with the same save error, yet still removes the level from the live table.
  EXPECT_EQ(reset.error(), r.error());
  EXPECT_TRUE(state.app_volumes->read().app_volumes.empty());
}

TEST(MicList, the_default_comes_first_and_the_others_keep_their_order) {
  std::vector<MicInfo> mics = {{"pulse:a", "A", false}, {"pulse:b", "B", true}, {"pulse:c", "C", false}};
  // B, the default, moves to the front while A and C keep their order; with no default, the order
  // stays as given.
  sort_mics_default_first(mics);
  EXPECT_EQ(mics, (std::vector<MicInfo>{{"pulse:b", "B", true}, {"pulse:a", "A", false}, {"pulse:c", "C", false}}));
  std::vector<MicInfo> none = {{"pulse:c", "C", false}, {"pulse:a", "A", false}};
  sort_mics_default_first(none);
  EXPECT_EQ(none[0].id, "pulse:c");
  EXPECT_EQ(json::dump_compact(mic_info_json(mics[0])), R"({"id":"pulse:b","name":"B","default":true})");
}

TEST(AppCapture, the_wanted_table_holds_every_app_above_gain_zero) {
  std::vector<AudioApp> apps = {{10, "game.exe", "Game", true},
                                {20, "muted.exe", "Muted", true},
                                {30, "quiet.exe", "Quiet", false},
                                {40, "Loud.exe", "Loud", true}};
  AppVolumes volumes{{{"muted.exe", 0.0f}, {"game.exe", 0.5f}, {"loud.exe", 2.0f}}, 1.0f};
  // Keyed by each app's number. The gain comes from app_volumes by exact name, else from
  // other_apps_volume, and a gain of 0 leaves the app out, so muted.exe is dropped.
  auto wanted = wanted_apps(apps, volumes);
  ASSERT_EQ(wanted.size(), 3u);
  EXPECT_EQ(wanted.at(10).gain, 0.5f);
  EXPECT_EQ(wanted.at(30).gain, 1.0f) << "an inactive application is captured too";
  EXPECT_EQ(wanted.at(40).gain, 1.0f) << "keys match exactly: Loud.exe is not loud.exe";
  volumes.other_apps_volume = 0.0f;
  // With the others at 0, Quiet and Loud drop and only game.exe, set to 0.5, remains.
  wanted = wanted_apps(apps, volumes);
  EXPECT_EQ(wanted.size(), 1u);
  EXPECT_TRUE(wanted.contains(10));
}

TEST(AppCapture, the_capturing_line_writes_the_gain_in_whole_percent) {
  AudioApp app{1, "pacat", "pacat", true};
  EXPECT_EQ(capturing_line(app, 1.0f), "[audio] capturing pacat (pacat) at 100%");
  EXPECT_EQ(capturing_line(app, 0.05f), "[audio] capturing pacat (pacat) at 5%");
  EXPECT_EQ(capturing_line(app, 2.0f), "[audio] capturing pacat (pacat) at 200%");
  EXPECT_EQ(capturing_line(app, 0.333f), "[audio] capturing pacat (pacat) at 33%");
}

TEST(AppCapture, a_stream_belongs_to_its_nearest_captured_process) {
  // 1 <- 10 (game) <- 11 (helper) <- 12 (child with its own capture) <- 13;  20 <-> 21 loop
  std::unordered_map<std::uint32_t, std::uint32_t> parents = {{10, 1}, {11, 10}, {12, 11}, {13, 12}, {20, 21}, {21, 20}};
  std::set<std::uint32_t> claimed = {10, 12};
  struct Case {
    std::uint32_t owner;
    std::optional<std::uint32_t> capture;
  };
  // Each owner climbs its parent chain to the first claimed number: 13 reaches 12 and 11 reaches
  // 10. 1 and 99 run out of parents, and the 20-21 loop ends with no capture.
  const Case cases[] = {{10, 10}, {11, 10}, {12, 12}, {13, 12}, {1, std::nullopt}, {99, std::nullopt},
                        {20, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(owning_capture(c.owner, claimed, parents), c.capture) << c.owner;
}

TEST(AppCapture, streams_of_one_application_are_summed_in_step) {
  StreamSum sum;
  sum.max_lag = 8;
  std::vector<float> out;
  // Samples wait in sum.pending until take_ready can add them to the other streams' and append the
  // sums to out.
  add_stream_samples(sum, 1, std::vector<float>{1, 1, 1, 1});
  take_ready(sum, {1, 2}, out);
  EXPECT_TRUE(out.empty()) << "stream 2 has not delivered yet";
  add_stream_samples(sum, 2, std::vector<float>{2, 2});
  take_ready(sum, {1, 2}, out);
  EXPECT_EQ(out, (std::vector<float>{3, 3}));
  // Stream 1 still has [1, 1] pending; stream 2 adds on top of it.
  add_stream_samples(sum, 2, std::vector<float>{2, 2, 2, 2});
  take_ready(sum, {1, 2}, out);
  // So out gains 1 + 2 twice, and stream 2 keeps its last [2, 2] pending.
  EXPECT_EQ(out, (std::vector<float>{3, 3, 3, 3}));
  // A paused stream holds nobody back.
  add_stream_samples(sum, 1, std::vector<float>{1, 1});
  take_ready(sum, {1}, out);
  // Stream 2's pending [2, 2] still adds to stream 1's new [1, 1].
  EXPECT_EQ(out, (std::vector<float>{3, 3, 3, 3, 3, 3}));
  // A stalled stream counts as silent once the others are max_lag ahead.
  add_stream_samples(sum, 1, std::vector<float>(12, 1.0f));
  take_ready(sum, {1, 2}, out);
  // Stream 1 holds 12 with stream 2 empty; 4 are released so that 8, max_lag, stay behind, taking
  // out from 6 to 10.
  EXPECT_EQ(out.size(), 10u);
  forget_stream(sum, 2);
  take_ready(sum, {1}, out);
  // Forgetting stream 2 frees the remaining 8: 10 + 8 = 18.
  EXPECT_EQ(out.size(), 18u);
  EXPECT_TRUE(sum.pending.empty());
}

}  // namespace
