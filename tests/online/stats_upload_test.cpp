// The stats and play-time uploader against the contract service.
#include <gtest/gtest.h>

#include "fakes/log_watch.h"
#include "games/playtime.h"
#include "games/stats.h"
#include "online/stats_upload.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked; every text passed in is valid JSON.
Json parse(std::string_view text) { return *json::parse_text(text); }

// Two games with 1,800 s and 1,500 s on one date and 3,000 s on another.
PlaytimeGames fixture_games() {
  PlaytimeGames games;
  games["Alpha"].total_secs = 4800;
  games["Alpha"].days = {{"2026-03-10", 1800}, {"2026-03-11", 3000}};
  games["Beta"].total_secs = 1500;
  games["Beta"].days = {{"2026-03-10", 1500}};
  return games;
}

// Puts the fixture play time and counters into the shared slots the uploader reads, and clears
// both on teardown so they do not leak into other tests.
class Uploader : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    playtime().set(PlaytimeStore{fixture.dir / "playtime.json", fixture_games()});
    stats().set(StatsRecord{fixture.dir / "stats.json", Counters{7, 2, 1}});
  }
  void TearDown() override {
    playtime().set(std::nullopt);
    stats().set(std::nullopt);
    OnlineTest::TearDown();
  }
};

// On 2026-03-10 the two games add to 1,800 + 1,500 = 3,300 s = 55 min, beating 3,000 s = 50 min on
// the 11th; 59 s rounds down to 0 minutes, and no games give 0.
TEST(BestDay, adds_up_each_date_over_all_games) {
  EXPECT_EQ(best_day_min(fixture_games()), 55u);
  PlaytimeGames short_day;
  short_day["A"].days = {{"2026-03-10", 59}};
  EXPECT_EQ(best_day_min(short_day), 0u);
  EXPECT_EQ(best_day_min({}), 0u);
}

TEST_F(Uploader, a_run_sends_the_play_time_then_the_counters) {
  log_in();
  // A run first checks the account, then uploads play time, then the counters; index 2 of all
  // requests is the stats upload.
  stats_upload_run(app);
  Json playtime = service.requests("/api/playtime");
  ASSERT_EQ(playtime.size(), 1u);
  // The two-week minutes depend on today's date, so only their presence and the order are checked here.
  Json games = playtime[0]["json"]["games"];
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0]["game"], "Alpha");
  // total_min is whole minutes: 4,800 s / 60 = 80 and 1,500 s / 60 = 25.
  EXPECT_EQ(games[0]["total_min"], 80);
  EXPECT_EQ(games[1]["total_min"], 25);
  EXPECT_EQ(playtime[0]["body"].get<std::string>().find(R"({"games":[{"game":"Alpha","recent_min":)"), 0u);
  Json stats_sent = service.requests("/api/stats");
  ASSERT_EQ(stats_sent.size(), 1u);
  // The counters {7, 2, 1} go out as saved 7, night 2 and early 1, with keys in byte order and the
  // best day of 55 minutes.
  EXPECT_EQ(stats_sent[0]["body"], R"({"best_day_min":55,"early":1,"night":2,"saved":7})");
  Json all = service.requests();
  EXPECT_EQ(all[0]["path"], "/api/me");
  EXPECT_EQ(all[2]["path"], "/api/stats");
}

TEST_F(Uploader, hidden_play_time_sends_only_the_counters_with_no_best_day) {
  // A user whose play time is hidden on the service gets no play-time upload, and best_day_min is
  // sent as 0 though the local data gives 55.
  service.control("users", parse(R"({"id":"u1","playtime_hidden":true})"));
  log_in();
  stats_upload_run(app);
  EXPECT_TRUE(service.requests("/api/playtime").empty());
  EXPECT_EQ(service.requests("/api/stats")[0]["body"], R"({"best_day_min":0,"early":1,"night":2,"saved":7})");
}

TEST_F(Uploader, an_expired_login_sends_nothing_logs_nothing_and_keeps_the_login) {
  std::string token = log_in();
  service.revoke(token);
  LogWatch log;
  stats_upload_run(app);
  // Only the first request is made before the run gives up; the token, the account file and the
  // account events are all left untouched, and nothing is logged.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(fixture.state.token.copy());
  EXPECT_TRUE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);
  EXPECT_EQ(log.take(), "");
}

TEST_F(Uploader, failed_uploads_are_logged_without_the_token) {
  std::string token = log_in();
  // Play time fails with a JSON error text, which is logged as is; stats fail with 502 and an
  // empty body, which is logged with the generic no-answer text.
  service.script(parse(R"({"path":"/api/playtime","status":500,"json":{"error":"playtime is down"}})"));
  service.script(parse(R"({"path":"/api/stats","status":502,"body":""})"));
  LogWatch log;
  stats_upload_run(app);
  std::string lines = log.take();
  EXPECT_NE(lines.find("[playtime] upload failed: playtime is down"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[stats] upload failed: The Zembra! server didn't answer"), std::string::npos) << lines;
  // The log must not contain the token anywhere.
  EXPECT_EQ(lines.find(token), std::string::npos);
}

TEST_F(Uploader, nothing_is_sent_while_logged_out) {
  stats_upload_run(app);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Uploader, the_loop_waits_first_then_runs_each_period) {
  log_in();
  // A hundredth of the real rhythm: 0.9 s, then every 6 s.
  UploaderTiming timing = uploader_timing(0.01);
  EXPECT_EQ(timing.first_wait, 900ms);
  EXPECT_EQ(timing.period, 6000ms);
  auto started = std::chrono::steady_clock::now();
  // The jthread asks the loop to stop through the stop token and joins it when the test ends.
  std::jthread loop([&](std::stop_token stop) { stats_upload_loop(app, timing, stop); });
  while (service.requests("/api/stats").empty() && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  // The first upload must not come before the first wait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  ASSERT_EQ(service.requests("/api/stats").size(), 1u);
  EXPECT_EQ(service.requests("/api/stats")[0]["json"]["best_day_min"], 55);
  // The next run waits its period: nothing more for a while.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service.requests("/api/stats").size(), 1u);
}

}  // namespace
}  // namespace zembra::testing
