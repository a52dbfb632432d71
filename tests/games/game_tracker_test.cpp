/*
 * Tests the tracker's process-wide records, which record_sighting fills once per detection and
 * which readers then check against their own maximum age in seconds. Every call takes an explicit
 * steady time counted from t0, so ages are worked out rather than waited for. running_games checks
 * the tracked game pids against a fake proc tree, and find_game_settings looks names up in a
 * settings map.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_proc.h"
#include "fakes/temp_dir.h"
#include "games/game_tracker.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcess;

// The records are process-wide; each test starts from empty ones.
class GameTracker : public ::testing::Test {
 protected:
  // The records outlive a test, so each one is emptied here; without this, a sighting from an
  // earlier test would show up in the next.
  void SetUp() override {
    last_foreground_app().set(std::nullopt);
    last_game().set(std::nullopt);
    seen_apps().set({});
    game_processes().set({});
    game_since().set(std::nullopt);
  }
  SteadyTime t0 = std::chrono::steady_clock::now();
};

DetectedApp app(std::string name, std::uint32_t pid, bool is_game, std::string exe = "/games/x") {
  return DetectedApp{std::move(name), std::move(exe), pid, is_game};
}

TEST_F(GameTracker, a_game_then_the_desktop_ages_out_by_reader) {
  EXPECT_FALSE(cached_current_game(last_foreground_app(), 10, t0)) << "before the first detection";
  // One game sighting at t0. Everything below measures its age from this moment.
  record_sighting(app("Foo", 10, true), t0);
  // The desktop (a shell host) gives none for 60 s: nothing changes but the age.
  for (auto t = t0 + 1500ms; t < t0 + 60s; t += 1500ms) record_sighting(std::nullopt, t);
  // Empty sightings every 1.5 s do not refresh the records: at t0 + 60 s the game is 60 s old,
  // which passes a 120 s limit but fails limits of 30 s and 10 s.
  SteadyTime later = t0 + 60s;
  EXPECT_EQ(cached_current_game(last_game(), 120, later), "Foo");
  EXPECT_FALSE(cached_current_game(last_game(), 30, later)) << "the status reader";
  EXPECT_FALSE(cached_current_game(last_foreground_app(), 10, later)) << "the screenshot reader";
  // The limit is inclusive only up to the exact second count: 120 s plus 1 ns is already too old.
  EXPECT_FALSE(cached_current_game(last_game(), 120, t0 + 120s + 1ns));
}

TEST_F(GameTracker, alt_tab_to_a_browser_keeps_the_game) {
  record_sighting(app("Foo", 10, true), t0);
  // A non-game replaces the foreground record but leaves last_game and game_processes as they
  // were, so pid 20 is never tracked.
  record_sighting(app("Firefox", 20, false), t0 + 1500ms);
  EXPECT_EQ(cached_current_game(last_foreground_app(), 10, t0 + 2s), "Firefox");
  EXPECT_EQ(cached_current_game(last_game(), 30, t0 + 2s), "Foo");
  EXPECT_EQ(game_processes().copy().size(), 1u) << "a non-game is not tracked";
}

TEST_F(GameTracker, seen_apps_follow_the_latest_sighting) {
  record_sighting(app("Bar", 30, false), t0);
  EXPECT_TRUE(game_processes().copy().empty()) << "windowed: no game process yet";
  // The same pid sighted again as a game (for example once it is full screen) is now tracked and
  // its seen_apps entry is replaced.
  record_sighting(app("Bar", 30, true), t0 + 3s);
  auto seen = seen_apps().copy();
  EXPECT_TRUE(seen.at("Bar").is_game);
  EXPECT_EQ(seen.at("Bar").last_seen, t0 + 3s);
  // seen_apps follows the latest flag and goes back to false, but pid 30 stays in game_processes
  // once it was a game.
  record_sighting(app("Bar", 30, false), t0 + 6s);
  EXPECT_FALSE(seen_apps().copy().at("Bar").is_game);
  EXPECT_EQ(game_processes().copy().at(30), (GameProcess{"Bar", "/games/x"}));
}

TEST_F(GameTracker, current_game_since_keeps_its_start_until_the_game_changes_or_goes) {
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(current_game_since(t0, wall));
  record_sighting(app("Foo", 10, true), t0);
  EXPECT_EQ(current_game_since(t0, wall), (GameSince{"Foo", 1'700'000'000}));
  EXPECT_EQ(current_game_since(t0 + 100s, wall + 100s), (GameSince{"Foo", 1'700'000'000})) << "same game";
  record_sighting(app("Bar", 11, true), t0 + 100s);
  // The start comes from the wall time of the first call that sees the new game: Bar was sighted
  // at t0 + 100 s and read at + 101 s, so it starts at 1'700'000'101.
  EXPECT_EQ(current_game_since(t0 + 101s, wall + 101s), (GameSince{"Bar", 1'700'000'101})) << "new game";
  // The last game sighting was at t0 + 100 s, and 121 s later the game counts as gone.
  EXPECT_FALSE(current_game_since(t0 + 221s + 1ns, wall + 221s)) << "121 s without a game";
  EXPECT_FALSE(game_since().copy()) << "the old time is forgotten";
  record_sighting(app("Bar", 11, true), t0 + 300s);
  EXPECT_EQ(current_game_since(t0 + 300s, wall + 300s), (GameSince{"Bar", 1'700'000'300}));
}

TEST_F(GameTracker, running_games_drop_ended_zombie_and_reused_processes) {
  testing::TempDir dir;
  processes::ProcFs proc{dir / "proc"};
  const std::string foo = "/games/steamapps/common/Foo/Foo.exe";
  for (std::uint32_t pid : {101u, 102u}) {
    testing::add_fake_process(proc.root, FakeProcess{.pid = pid, .exe = foo, .argv = {foo}});
    record_sighting(app("Foo", pid, true, foo), t0);
  }
  // The sighting records /games/bar/BAR for an exe at /games/BAR/bar, and these differ only in
  // ASCII case.
  testing::add_fake_process(proc.root, FakeProcess{.pid = 103, .exe = "/games/BAR/bar", .argv = {"bar"}});
  record_sighting(app("Bar", 103, true, "/games/bar/BAR"), t0);
  testing::add_fake_process(proc.root, FakeProcess{.pid = 104, .exe = "/games/baz", .state = 'Z'});
  record_sighting(app("Baz", 104, true, "/games/baz"), t0);
  record_sighting(app("Gone", 105, true, "/games/gone"), t0);
  testing::add_fake_process(proc.root, FakeProcess{.pid = 106, .exe = "/games/qux"});
  record_sighting(app("Qux", 106, true, "/games/qux"), t0);

  // Two processes of Foo give one name; a path that differs only in ASCII case is the same image.
  testing::add_fake_process(proc.root, FakeProcess{.pid = 106, .exe = "/usr/bin/bash"});
  EXPECT_EQ(running_games(proc), (std::vector<std::string>{"Bar", "Foo"}));
  // This leaves 101, 102 and 103. The zombie 104, the missing 105 and 106, which now runs another
  // image, are dropped.
  EXPECT_EQ(game_processes().copy().size(), 3u) << "the zombie, the ended and the reused pid are gone";

  // A dropped pid stays dropped even when a process of the same image takes the id again later.
  testing::add_fake_process(proc.root, FakeProcess{.pid = 105, .exe = "/games/gone"});
  std::filesystem::remove_all(proc.root / "101");
  EXPECT_EQ(running_games(proc), (std::vector<std::string>{"Bar", "Foo"}));
  // Foo stays while 102 still runs, and it is gone once both of its pids have ended.
  std::filesystem::remove_all(proc.root / "102");
  EXPECT_EQ(running_games(proc), (std::vector<std::string>{"Bar"}));
}

TEST_F(GameTracker, game_settings_are_found_ignoring_ascii_case_only) {
  GameSettings foo;
  foo.dont_record = true;
  std::unordered_map<std::string, GameSettings> settings{{"Foo", foo}};
  ASSERT_TRUE(find_game_settings(settings, "FOO"));
  EXPECT_TRUE(find_game_settings(settings, "FOO")->dont_record);
  EXPECT_FALSE(find_game_settings(settings, "Foo "));
  // Only ASCII letters are folded, so É and é stay different names.
  EXPECT_FALSE(find_game_settings({{"\u00c9b\u00e8ne", {}}}, "\u00e9b\u00e8ne"));
}

}  // namespace
}  // namespace zembra
