/*
 * Tests the playtime store: loading playtime.json, the tick that credits 30 seconds to each
 * running game and writes the file on every fourth counted tick, pruning of per-day totals to a
 * window of local calendar days, the JSON reading rules and the summary. The store is one
 * process-wide value reached through playtime(); the fixture clears it before and after each test
 * and installs a local time-zone rule, so day keys follow local midnight and summer time. Ticks do
 * nothing until load_playtime or set has given the store a value.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "fakes/temp_dir.h"
#include "games/local_time_zone.h"
#include "games/playtime.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::utc;

class Playtime : public ::testing::Test {
 protected:
  // Clearing here keeps a previous test's games or file path from leaking in.
  void SetUp() override { playtime().set(std::nullopt); }
  void TearDown() override { playtime().set(std::nullopt); }

  // Dereferences the copy, so it may only be called once the store holds a value.
  PlaytimeGames games() { return playtime().copy()->games; }
  bool file_exists() { return fs::exists(dir / "playtime.json"); }
  // A missing file reads as a placeholder, so it fails as a plain mismatch.
  std::string file() { return files::read_file(dir / "playtime.json").value_or("<missing>"); }

  testing::TempDir dir;
  // Held for the fixture's lifetime so every local-time conversion in these tests uses this rule.
  testing::LocalTimeZone zone{testing::kBerlinRule};
  // 2026-03-14 12:00 in Berlin (winter time).
  system_clock::time_point noon = utc(2026y / March / 14, 11h);
};

// Each tick with a game adds 30 s: Foo reaches 30, 60 and 90, and the fourth tick makes 120 and
// writes.
TEST_F(Playtime, four_ticks_with_a_game_write_the_file) {
  load_playtime(dir.path());
  std::uint32_t ticks = 0;
  for (int i = 1; i <= 3; ++i) {
    playtime_tick({"Foo"}, noon + i * 30s, ticks);
    EXPECT_EQ(games().at("Foo").total_secs, 30u * i);
    playtime_tick({}, noon + i * 30s, ticks);  // no game running: nothing counts
  }
  // Only the three calls with a game advanced the counter; the empty ones did not.
  EXPECT_EQ(ticks, 3u);
  EXPECT_FALSE(file_exists()) << "written only on every 4th tick";
  playtime_tick({"Foo"}, noon + 2min, ticks);
  EXPECT_EQ(file(), R"({"games":{"Foo":{"total_secs":120,"days":{"2026-03-14":120}}}})");

  // Two games at once both count; a tick just after local midnight counts for the new day.
  playtime_tick({"Bar", "Foo"}, utc(2026y / March / 14, 23h, 0min, 5s), ticks);
  EXPECT_EQ(games().at("Foo").days, (std::map<std::string, std::uint64_t>{{"2026-03-14", 120}, {"2026-03-15", 30}}));
  EXPECT_EQ(games().at("Bar").total_secs, 30u);
}

// Without a loaded store a tick neither counts time nor advances the counter.
TEST_F(Playtime, no_store_no_tick) {
  std::uint32_t ticks = 0;
  playtime_tick({"Foo"}, noon, ticks);
  EXPECT_EQ(ticks, 0u);
  EXPECT_FALSE(playtime().copy());
}

TEST_F(Playtime, pruning_counts_calendar_days_across_summer_time) {
  // 2026-04-05 00:30 summer time: 13 × 24 h earlier is 2026-03-22 23:30 winter time, one day too far back.
  system_clock::time_point now = utc(2026y / April / 4, 22h, 30min);
  // The cutoff is the oldest day key kept, 13 local calendar days before today rather than 13 × 24
  // hours back.
  EXPECT_EQ(playtime_cutoff(now), "2026-03-23");
  ASSERT_TRUE(files::write_file_atomic(
      dir / "playtime.json",
      R"({"games":{"Foo":{"total_secs":900,"days":{"2026-03-22":300,"2026-03-23":300}},"Old":{"total_secs":60,"days":{"2025-01-01":60}}}})"));
  load_playtime(dir.path());
  std::uint32_t ticks = 0;
  for (int i = 0; i < 3; ++i) playtime_tick({"Foo"}, now, ticks);
  EXPECT_EQ(games().at("Foo").days.size(), 3u) << "days before the window stay until the writing tick";
  playtime_tick({"Foo"}, now, ticks);
  // Four ticks give 900 + 4 × 30 = 1020 s and 120 s today; the day before the cutoff is dropped,
  // and Old keeps its total with no days left.
  EXPECT_EQ(file(), R"({"games":{"Foo":{"total_secs":1020,"days":{"2026-03-23":300,"2026-04-05":120}},)"
                    R"("Old":{"total_secs":60,"days":{}}}})");

  // Autumn: 2026-11-05 00:30 winter time; 13 × 24 h earlier is 2026-10-23 01:30 summer time.
  EXPECT_EQ(playtime_cutoff(utc(2026y / November / 4, 23h, 30min)), "2026-10-23");
}

// A repeated total_secs key refuses the whole file, so the store starts empty and the refused text
// is kept as a playtime.json.bad copy.
TEST_F(Playtime, a_refused_file_starts_empty_and_is_kept) {
  ASSERT_TRUE(files::write_file_atomic(dir / "playtime.json", R"({"games":{"Foo":{"total_secs":1,"total_secs":2}}})"));
  load_playtime(dir.path());
  EXPECT_TRUE(games().empty());
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("playtime.json.bad")) {
      kept = true;
      EXPECT_EQ(*files::read_file(entry.path()), R"({"games":{"Foo":{"total_secs":1,"total_secs":2}}})");
    }
  }
  EXPECT_TRUE(kept);
  // Starting at 3 makes this the fourth tick, so it writes at once and replaces the refused
  // content.
  std::uint32_t ticks = 3;
  playtime_tick({"Foo"}, noon, ticks);
  EXPECT_EQ(file(), R"({"games":{"Foo":{"total_secs":30,"days":{"2026-03-14":30}}}})");
}

// Missing fields default to zero or empty and unknown keys are ignored; a repeated game name or
// day key keeps the last value, while a repeated fixed field or games key, a negative or
// fractional number, a games array or empty text refuses.
TEST(PlaytimeFile, reading_rules) {
  struct Case {
    std::string_view text;
    std::optional<PlaytimeGames> games;
  };
  const Case cases[] = {
      {"{}", PlaytimeGames{}},
      {R"({"games":{"Foo":{}}})", PlaytimeGames{{"Foo", {}}}},
      {R"({"games":{"Foo":{"total_secs":5,"note":[1]}},"version":2})", PlaytimeGames{{"Foo", {5, {}}}}},
      {R"({"games":{"Foo":{"days":{"2026-03-01":5,"2026-03-01":7}}}})", PlaytimeGames{{"Foo", {0, {{"2026-03-01", 7}}}}}},
      {R"({"games":{"Foo":{"total_secs":5},"Foo":{"total_secs":7}}})", PlaytimeGames{{"Foo", {7, {}}}}},
      {R"({"games":{"Foo":{"total_secs":5,"total_secs":6}}})", std::nullopt},
      {R"({"games":{},"games":{}})", std::nullopt},
      {R"({"games":{"Foo":{"total_secs":-1}}})", std::nullopt},
      {R"({"games":{"Foo":{"days":{"2026-03-01":1.5}}}})", std::nullopt},
      {R"({"games":[]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto games = read_playtime_games(c.text);
    EXPECT_EQ(games.has_value(), c.games.has_value()) << c.text;
    if (games && c.games) EXPECT_EQ(*games, *c.games) << c.text;
  }
}

// Minutes are rounded down and games under a minute (Short, 59 s) are left out; Alpha and Zed both
// have 10 minutes (630 s, 600 s), so the name decides.
TEST_F(Playtime, summary_rounds_down_and_sorts_by_time_then_name) {
  playtime().set(PlaytimeStore{dir / "playtime.json",
                               {{"Short", {59, {{"2026-03-14", 59}}}},
                                {"One", {119, {{"2026-03-14", 119}}}},
                                {"Zed", {600, {{"2026-02-01", 300}, {"2026-03-01", 150}, {"2026-03-14", 150}}}},
                                {"Alpha", {630, {{"2026-03-14", 30}}}}}});
  // The second number sums only day keys from the cutoff on: Zed's oldest 300 s fall outside, and
  // 150 + 150 s give 5 minutes; One's 119 s give 1.
  EXPECT_EQ(playtime_summary(noon), (std::vector<PlaytimeEntry>{{"Alpha", 10, 0}, {"Zed", 10, 5}, {"One", 1, 1}}));
  playtime().set(std::nullopt);
  // With no store the summary is empty.
  EXPECT_TRUE(playtime_summary(noon).empty());
}

}  // namespace
}  // namespace zembra
