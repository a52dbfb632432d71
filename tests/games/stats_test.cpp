/*
 * Tests the lifetime counters for saved clips and the night and early saves, and the game cache's
 * age rule. Counters come from stats.json in an object or a three-element array form;
 * load_lifetime_counters reads them once, rebuilding from the given clip count when the file is
 * absent or refused. count_saved_clip sorts each save by local hour and rewrites the file, acting
 * only after a load, since the store behind stats() is process-wide.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "fakes/temp_dir.h"
#include "games/game_tracker.h"
#include "games/local_time_zone.h"
#include "games/stats.h"

namespace zembra {
namespace {

// The object form needs all three keys once each as non-negative integers, with other keys
// ignored; the array needs exactly three; trailing text after the JSON is refused.
TEST(Stats, accepted_forms) {
  EXPECT_EQ(*parse_counters(R"({"saved":3,"night":1,"early":2,"x":[]})"), (Counters{3, 1, 2}));
  EXPECT_EQ(*parse_counters("[3,1,2]"), (Counters{3, 1, 2}));
  for (const char* refused : {R"({"saved":3,"night":1})", R"({"saved":3,"night":1,"early":2,"saved":4})", "[3,1]",
                              "[3,1,2,4]", R"({"saved":-1,"night":1,"early":2})", R"({"saved":1.0,"night":1,"early":2})",
                              "{} x", ""}) {
    EXPECT_FALSE(parse_counters(refused)) << refused;
  }
  // Serializing always writes the object form.
  EXPECT_EQ(serialize_counters({12, 0, 0}), R"({"saved":12,"night":0,"early":0})");
}

// With no file the clip count 12 becomes saved with zero night and early; a file missing a counter
// is rebuilt as 7, 0, 0; a complete file wins over the clip count.
TEST(Stats, start_up_rebuilds_an_unusable_file_from_the_clip_count) {
  testing::TempDir dir;
  load_lifetime_counters(dir.path(), 12);
  EXPECT_EQ(*files::read_file(dir / "stats.json"), R"({"saved":12,"night":0,"early":0})");
  ASSERT_TRUE(files::write_file_atomic(dir / "stats.json", R"({"saved":5,"night":1})"));
  load_lifetime_counters(dir.path(), 7);
  EXPECT_EQ(stats().copy()->counters, (Counters{7, 0, 0}));
  ASSERT_TRUE(files::write_file_atomic(dir / "stats.json", R"({"saved":5,"night":1,"early":2})"));
  load_lifetime_counters(dir.path(), 7);
  EXPECT_EQ(stats().copy()->counters, (Counters{5, 1, 2}));
}

// The refused text is copied to a stats.json.bad file before the rebuilt counters overwrite
// stats.json.
TEST(Stats, a_refused_file_is_kept_before_it_is_rebuilt) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write_file_atomic(dir / "stats.json", R"({"saved":5,"night":1})"));
  load_lifetime_counters(dir.path(), 3);
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("stats.json.bad")) {
      kept = *files::read_file(entry.path()) == R"({"saved":5,"night":1})";
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(*files::read_file(dir / "stats.json"), R"({"saved":3,"night":0,"early":0})");
}

TEST(Stats, saves_count_by_local_hour) {
  using namespace std::chrono;
  testing::LocalTimeZone zone(testing::kBerlinRule);
  testing::TempDir dir;
  stats().set(std::nullopt);
  // Before a load a save changes nothing and writes no file.
  count_saved_clip();  // not loaded: nothing happens
  EXPECT_FALSE(std::filesystem::exists(dir / "stats.json"));

  load_lifetime_counters(dir.path(), 0);
  // Local times in winter (UTC+1): 02:59:59, 03:00:00, 04:59:59, 05:00:00, 06:59:59, 07:00:00.
  const auto day = 2026y / March / 14;
  // Each save sits one second from a whole local hour, so the two counted in each of night and
  // early show where the bands start and end.
  for (auto utc_time : {testing::utc(day, 1h, 59min, 59s), testing::utc(day, 2h), testing::utc(day, 3h, 59min, 59s),
                        testing::utc(day, 4h), testing::utc(day, 5h, 59min, 59s), testing::utc(day, 6h)}) {
    count_saved_clip(utc_time);
  }
  EXPECT_EQ(stats().copy()->counters, (Counters{6, 2, 2}));
  // Every save rewrites the file at once.
  EXPECT_EQ(*files::read_file(dir / "stats.json"), R"({"saved":6,"night":2,"early":2})");
  stats().set(std::nullopt);
}

// An entry exactly 30 s old still counts and one nanosecond more does not; a now earlier than the
// entry gives age zero, which passes even a zero limit.
TEST(GameCache, ages_are_compared_exactly) {
  GameCache cache;
  auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(cached_current_game(cache, 30, now));
  cache.set(CacheEntry{"Doom", now - std::chrono::seconds(30)});
  EXPECT_EQ(cached_current_game(cache, 30, now), "Doom");
  EXPECT_FALSE(cached_current_game(cache, 30, now + std::chrono::nanoseconds(1)));
  // A clock that went backwards counts as no time at all.
  EXPECT_EQ(cached_current_game(cache, 0, now - std::chrono::seconds(60)), "Doom");
}

}  // namespace
}  // namespace zembra
