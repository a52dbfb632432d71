// The squad feed poller: its records and query, and the poller itself against the contract service.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "capture/recorder.h"
#include "fakes/log_watch.h"
#include "games/game_tracker.h"
#include "online/account.h"
#include "online/feed_wake.h"
#include "online/squad.h"
#include "online/squad_feed.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Dereferences without a check, so this is only for the literal JSON written in these tests.
Json parse(std::string_view text) { return *json::parse_text(text); }

// ---- Records and query ----

TEST(SquadEvents, reading_table) {
  struct Case {
    const char* json;
    const char* error;  // "" when it reads
  };
  // Records are read from objects or from positional arrays. Unknown keys such as "other" are
  // ignored. [true,7] fails while [true,7,[]] reads, so of the five fields only the first three
  // are required.
  const Case cases[] = {
      {R"({"squad":true,"seq":7,"events":[]})", ""},
      {R"({"squad":true,"seq":7,"events":[],"open_reports":null,"update_now":true,"other":1})", ""},
      {R"([true,7,[]])", ""},
      {R"([true,7])", "invalid length 2, expected struct SquadEvents with 5 elements"},
      {R"({"squad":true,"events":[]})", "missing field `seq`"},
      {R"({"squad":true,"seq":-1,"events":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"squad":true,"seq":1,"seq":2,"events":[]})", "duplicate field `seq`"},
      {R"({"squad":true,"seq":1,"events":[],"open_reports":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"squad":true,"seq":1,"events":[{"type":"clip","from":{"name":"Ann"}}]})", "missing field `age_ms`"},
      {R"({"squad":true,"seq":1,"events":[{"age_ms":1,"from":{}}]})", "missing field `name`"},
      {R"({"squad":true,"seq":1,"events":[{"age_ms":1.5,"from":{"name":"A"}}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"squad":true,"seq":1,"events":[["clip","m","G",3,"",["Ann"],20]]})", ""},
      {R"(null)", "invalid type: null, expected struct SquadEvents"},
  };
  for (const auto& c : cases) {
    auto read = read_squad_events(parse(c.json));
    // An empty error string marks a row that must read.
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // In the positional event, "m1" is the moment, ["Ann"] is the sender read by position, and the
  // trailing 20 is age_ms.
  auto full = read_squad_events(parse(R"({"squad":true,"seq":9,"events":[["clip","m1","Foo",3,"",["Ann"],20]],
                                          "open_reports":null})"));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->open_reports.has_value()) << "null counts as absent";
  // update_now is false when absent.
  EXPECT_FALSE(full->update_now);
  ASSERT_EQ(full->events.size(), 1u);
  EXPECT_EQ(full->events[0].moment, "m1");
  EXPECT_EQ(full->events[0].from.name, "Ann");
  EXPECT_EQ(full->events[0].age_ms, 20u);
}

// v and feed are always written. after appears whenever it is set, even as 0. game and since
// appear only when sharing is on and a game is known, so row one drops since=0 and row three drops
// both.
TEST(SquadEvents, poll_query_table) {
  struct Case {
    PollQuery query;
    const char* expected;
  };
  const Case cases[] = {
      {{.share_activity = true, .after = std::nullopt, .game = std::nullopt, .since = 0}, "v=2&feed=1"},
      {{.share_activity = true, .after = 7, .game = "Some Game", .since = 1700000000},
       "v=2&feed=1&after=7&game=Some+Game&since=1700000000"},
      {{.share_activity = false, .after = 7, .game = "Some Game", .since = 1700000000}, "v=2&feed=0&after=7"},
      {{.share_activity = true, .after = 0, .game = "A&B=C/é*-._~", .since = -5},
       "v=2&feed=1&after=0&game=A%26B%3DC%2F%C3%A9*-._%7E&since=-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(squad_events_query(c.query), c.expected);
}

TEST(SquadEvents, games_compare_ignoring_ascii_case_only) {
  EXPECT_TRUE(same_game("Some Game", "sOME gAME"));
  EXPECT_TRUE(same_game("", ""));
  EXPECT_FALSE(same_game("Some Game", "Some Game "));
  EXPECT_FALSE(same_game("Été", "éTÉ")) << "non-ASCII letters must match exactly";
  // "É" and "é" are distinct non-ASCII letters, so this pair differs even though the ASCII-only
  // fold would call "t"/"T" equal.
  EXPECT_TRUE(same_game("Été", "éTé") == false);
  EXPECT_TRUE(same_game("Été 2", "Été 2"));
}

// ---- The poller ----

// The poller on a thread of its own, stopped with the test.
class FeedRunner {
 public:
  // Copies app, hooks and timing into the thread. The loop gets the jthread's stop token.
  FeedRunner(App app, FeedHooks hooks, FeedTiming timing)
      : thread_([app, hooks = std::move(hooks), timing](std::stop_token stop) {
          squad_feed_loop(app, hooks, timing, stop);
        }) {}
  ~FeedRunner() {
    // Asks for the stop first and then wakes the loop. A loop paused on a wake-up therefore sees
    // the stop at once instead of sleeping out its pause.
    thread_.request_stop();
    signal_feed_wake();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

FeedTiming fast_timing() {
  FeedTiming t = feed_timing(0.02);  // pauses of 1.2 s, 0.3 s and 40 ms; a re-examination every 0.2 s
  return t;
}

class Feed : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    (void)wait_for_feed_wake(0ms);  // a wake-up an earlier test left
    // The game caches are process-wide and would otherwise carry one test's game into the next.
    last_game().set(std::nullopt);
    game_since().set(std::nullopt);
  }
  void TearDown() override {
    last_game().set(std::nullopt);
    game_since().set(std::nullopt);
    // Clears the replay footage so the next test starts without replay.
    fixture.state.footage.set(nullptr);
    OnlineTest::TearDown();
  }

  // Records the game as seen now, which is where the poll's game and since come from.
  static void play(const std::string& game) { last_game().set(CacheEntry{game, std::chrono::steady_clock::now()}); }

  // The polls the service has seen so far.
  Json polls() { return service.requests("/api/squad/events"); }

  // Waits (up to 30 s) until the service has seen more than `count` polls; the one after the first `count`.
  Json poll_after(std::size_t count) {
    // Checks every 50 ms, 600 times in all, which makes 30 s. The result is element `count`, i.e.
    // the (count+1)-th poll.
    for (int i = 0; i < 600; ++i) {
      Json all = polls();
      if (all.size() > count) return all[count];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no poll after " << count;
    return nullptr;
  }

  std::vector<std::string> reports_changed() {
    std::vector<std::string> out;
    for (const auto& e : fixture.desktop.events()) {
      if (e.name == "reports-changed") out.push_back(e.payload);
    }
    return out;
  }

  // Creating the squad raises a wake-up. It is drained here so that it cannot cut short a pause in
  // the poller started next.
  void join_squad() {
    log_in();
    ASSERT_TRUE(squad_create(app));
    (void)wait_for_feed_wake(0ms);
  }
};

TEST_F(Feed, the_query_carries_the_game_the_sequence_and_the_activity_setting) {
  join_squad();
  play("Some Game");
  FeedRunner feed(app, {}, fast_timing());

  Json first = poll_after(0);
  // The first poll has no sequence yet, so it carries no after=. It is a GET with no body, hence
  // no content-type.
  EXPECT_TRUE(first["query"].get<std::string>().starts_with("v=2&feed=1&game=Some+Game&since=")) << first["query"];
  EXPECT_FALSE(first["headers"].contains("content-type"));
  EXPECT_EQ(first["headers"]["authorization"].get<std::string>().rfind("Bearer tok-", 0), 0u);

  // The second poll carries after= from the first answer's seq, and the fake service holds it
  // open.
  Json second = poll_after(1);
  std::string query = second["query"];
  EXPECT_TRUE(query.starts_with("v=2&feed=1&after=")) << query;
  EXPECT_NE(query.find("&game=Some+Game&since="), std::string::npos) << query;

  // The activity setting turned off while a poll is held: a new poll without the game follows at once.
  fixture.state.settings.with_locked([](Settings& s) { s.share_activity = false; });
  // Turning sharing off drops the held poll. The next poll says feed=0 and names no game.
  Json third = poll_after(2);
  EXPECT_TRUE(third["query"].get<std::string>().starts_with("v=2&feed=0&after=")) << third["query"];
  EXPECT_EQ(third["query"].get<std::string>().find("game="), std::string::npos);

  // A new game (with the setting back on): the held poll is left and the next one names it.
  fixture.state.settings.with_locked([](Settings& s) { s.share_activity = true; });
  Json fourth = poll_after(3);
  play("Other Game");
  // Waits for a poll beyond those already seen, which is the restart caused by the new game.
  Json fifth = poll_after(polls().size());
  EXPECT_NE(fifth["query"].get<std::string>().find("game=Other+Game"), std::string::npos) << fifth["query"];
  (void)fourth;
}

TEST_F(Feed, only_the_start_time_changing_does_not_restart_the_poll) {
  join_squad();
  play("Some Game");
  FeedRunner feed(app, {}, fast_timing());
  (void)poll_after(1);  // the held one
  std::size_t seen = polls().size();
  // Only since changes and the name stays the same. This must not count as a new game.
  game_since().set(GameSince{"Some Game", 5});  // another start, same name
  // The 1 s sleep covers five re-examinations at 0.2 s each.
  std::this_thread::sleep_for(1s);               // five re-examinations
  EXPECT_EQ(polls().size(), seen);
}

TEST_F(Feed, a_teammates_moment_is_saved_within_the_age_limit_and_in_the_same_game) {
  join_squad();
  // Lower-case "some GAME" still matches the events' "Some Game", because the comparison ignores
  // ASCII case.
  play("some GAME");
  fixture.state.footage.set(std::make_shared<ReplayFootage>());
  auto saved = std::make_shared<std::vector<SquadEvent>>();
  auto lock = std::make_shared<std::mutex>();
  FeedHooks hooks;
  // Saves run on threads other than the test's, so the list is shared through a mutex.
  hooks.save_moment = [saved, lock](SquadEvent e) {
    std::lock_guard guard(*lock);
    saved->push_back(std::move(e));
  };
  LogWatch log;
  FeedRunner feed(app, hooks, fast_timing());
  (void)poll_after(1);

  auto event = [](std::string moment, std::string game, std::uint64_t age, std::string type = "clip") {
    return Json{{"type", type}, {"moment", moment}, {"game", game}, {"seconds", 30},
                {"from", {{"name", "Bob"}}}, {"age_ms", age}};
  };
  // m1 at exactly 20000 ms is saved and m2 at 20001 ms is dropped without a log line. m3's
  // trailing space and m5's "Other" are different games and are logged. m4's "Share" type still
  // counts as a clip.
  service.control("events", Json{{"user", "u1"},
                                 {"events", Json::array({event("m1", "Some Game", 20000),
                                                         event("m2", "Some Game", 20001),
                                                         event("m3", "Some Game ", 0),
                                                         event("m4", "Some Game", 0, "Share"),
                                                         event("m5", "Other", 0)})}});
  std::size_t seen = polls().size();
  (void)poll_after(seen);  // the answer was handled
  // Waits up to 5 s (100 × 50 ms) for two saves, then 200 ms more so that an unexpected third save
  // would show up.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard guard(*lock);
      if (saved->size() >= 2) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard guard(*lock);
  ASSERT_EQ(saved->size(), 2u);
  std::set<std::string> moments{(*saved)[0].moment, (*saved)[1].moment};
  EXPECT_EQ(moments, (std::set<std::string>{"m1", "m4"})) << "20000 ms and a capitalised \"Share\" are saved";
  std::string lines = log.take();
  EXPECT_NE(lines.find("[squad] Bob clipped Some Game , you're in some GAME: not saved"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[squad] Bob clipped Other, you're in some GAME: not saved"), std::string::npos);
  EXPECT_EQ(lines.find("m2"), std::string::npos);
}

TEST_F(Feed, moments_are_dropped_without_replay_or_without_squad_clips_and_logged_without_a_game) {
  join_squad();
  auto count = std::make_shared<std::atomic<int>>(0);
  FeedHooks hooks;
  hooks.save_moment = [count](SquadEvent) { ++*count; };
  LogWatch log;
  FeedRunner feed(app, hooks, fast_timing());
  (void)poll_after(1);
  // Sends one event after noting the poll count. Waiting for the next poll proves the answer was
  // handled before the next step.
  auto send = [&](const char* moment) {
    std::size_t seen = polls().size();
    service.control("events", Json{{"user", "u1"},
                                   {"events", Json::array({Json{{"moment", moment}, {"game", "Foo"},
                                                                {"from", {{"name", "Bob"}}}, {"age_ms", 0}}})}});
    (void)poll_after(seen);
  };
  // Without replay footage the moment is dropped silently. With footage but no game it is logged
  // as "in no game". With squad_clips off it is silent again, even in the right game.
  send("no-replay");  // silent
  fixture.state.footage.set(std::make_shared<ReplayFootage>());
  send("no-game");
  fixture.state.settings.with_locked([](Settings& s) { s.squad_clips = false; });
  play("Foo");
  send("off");  // silent
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count->load(), 0);
  std::string lines = log.take();
  EXPECT_NE(lines.find("[squad] Bob clipped Foo, you're in no game: not saved"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("clipped Foo, you're in Foo"), std::string::npos);
}

TEST_F(Feed, shares_are_told_by_notification_unless_turned_off) {
  join_squad();
  FeedRunner feed(app, {}, fast_timing());
  (void)poll_after(1);
  // The sender name holds markup on purpose. The notice title shows it exactly as received.
  auto share = [](std::string title, std::string game) {
    return Json{{"type", "share"}, {"title", title}, {"game", game}, {"from", {{"name", "<b>Bob</b>"}}},
                {"age_ms", 0}};
  };
  std::size_t seen = polls().size();
  service.control("events", Json{{"user", "u1"}, {"events", Json::array({share("1v5 & more", "Foo"), share("Ace", "")})}});
  (void)poll_after(seen);
  // With share_notify off, the third answer ("hidden") adds no notice, so only two remain.
  fixture.state.settings.with_locked([](Settings& s) { s.share_notify = false; });
  seen = polls().size();
  service.control("events", Json{{"user", "u1"}, {"events", Json::array({share("hidden", "Foo")})}});
  (void)poll_after(seen);
  auto notes = fixture.desktop.notifications();
  ASSERT_EQ(notes.size(), 2u);
  // The body is "title · game", and just the title when game is empty.
  EXPECT_EQ(notes[0], (std::pair<std::string, std::string>{"<b>Bob</b> shared a clip", "1v5 & more · Foo"}));
  EXPECT_EQ(notes[1].second, "Ace");
}

TEST_F(Feed, a_crowded_answer_saves_each_moment_once_two_at_a_time_and_tells_three_shares) {
  join_squad();
  play("Foo");
  fixture.state.footage.set(std::make_shared<ReplayFootage>());
  // Every save is held until the test lets it end, so those the feed starts stay running.
  struct Saves {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> started;
    int running = 0;
    bool open = false;
  };
  auto saves = std::make_shared<Saves>();
  FeedHooks hooks;
  // Each save records its moment and raises `running`. It then blocks until `open`, so the feed's
  // running-save limit can be observed.
  hooks.save_moment = [saves](SquadEvent e) {
    std::unique_lock guard(saves->lock);
    saves->started.push_back(e.moment);
    ++saves->running;
    saves->changed.notify_all();
    saves->changed.wait(guard, [&] { return saves->open; });
    --saves->running;
    saves->changed.notify_all();
  };
  LogWatch log;
  FeedRunner feed(app, hooks, fast_timing());
  (void)poll_after(1);

  auto moment = [](const std::string& id) {
    return Json{{"type", "clip"}, {"moment", id}, {"game", "Foo"}, {"seconds", 30}, {"from", {{"name", "Bob"}}},
                {"age_ms", 0}};
  };
  auto shares = [](int count) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) {
      out.push_back(Json{{"type", "share"}, {"title", "Clip " + std::to_string(i)}, {"game", "Foo"},
                         {"from", {{"name", "Bob"}}}, {"age_ms", 0}});
    }
    return out;
  };
  auto moments = [&](std::vector<std::string> ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(moment(id));
    return out;
  };
  using Notice = std::pair<std::string, std::string>;
  const Notice bob{"Bob shared a clip", ""};
  struct Answer {
    const char* name;
    Json events;
    bool finish_saves_first;
    std::vector<std::string> saved;  // every save started so far
    std::vector<Notice> notices;     // the notices of this answer (a body left empty is not compared)
  };
  // Answer 1: duplicates start once, and only two saves may run, so m3 and m4 are refused. Answer
  // 3: m1 and m2 are not saved again, and m3 and m4 start once the earlier saves have ended.
  // Answers 2, 4 and 5: three share notices at most, and any more are folded into one summary in
  // singular or plural.
  const std::vector<Answer> answers = {
      {"one moment ten times, then three others",
       moments({"m1", "m1", "m1", "m1", "m1", "m1", "m1", "m1", "m1", "m1", "m2", "m3", "m4"}),
       false,
       {"m1", "m2"},
       {}},
      {"three thousand shares", shares(3000), false, {"m1", "m2"},
       {bob, bob, bob, {"And 2997 more shared clips", "Open Squad → Feed to see them."}}},
      {"the saved moments again, after their saves ended, and two that were left out",
       moments({"m1", "m2", "m3", "m1", "m4"}),
       true,
       {"m1", "m2", "m3", "m4"},
       {}},
      {"four shares", shares(4), false, {"m1", "m2", "m3", "m4"},
       {bob, bob, bob, {"And 1 more shared clip", "Open Squad → Feed to see it."}}},
      {"three shares", shares(3), false, {"m1", "m2", "m3", "m4"}, {bob, bob, bob}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    if (a.finish_saves_first) {
      // Opens the gate and waits until every held save has returned, so the next answer meets no
      // running saves.
      std::unique_lock guard(saves->lock);
      saves->open = true;
      saves->changed.notify_all();
      ASSERT_TRUE(saves->changed.wait_for(guard, 30s, [&] { return saves->running == 0; }));
    }
    // Only the notices added by this answer are compared.
    std::size_t notices_before = fixture.desktop.notifications().size();
    std::size_t seen = polls().size();
    service.control("events", Json{{"user", "u1"}, {"events", a.events}});
    (void)poll_after(seen);  // the answer was handled
    {
      std::unique_lock guard(saves->lock);
      EXPECT_TRUE(saves->changed.wait_for(guard, 30s, [&] { return saves->started.size() >= a.saved.size(); }));
      EXPECT_LE(saves->running, 2);
      // The feed decides on every save before its next poll: no other one can come later. The saves' own threads
      // may begin in any order.
      std::multiset<std::string> started(saves->started.begin(), saves->started.end());
      EXPECT_EQ(started, std::multiset<std::string>(a.saved.begin(), a.saved.end()));
    }
    auto notes = fixture.desktop.notifications();
    std::vector<Notice> got(notes.begin() + static_cast<std::ptrdiff_t>(notices_before), notes.end());
    ASSERT_EQ(got.size(), a.notices.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, a.notices[i].first);
      if (!a.notices[i].second.empty()) EXPECT_EQ(got[i].second, a.notices[i].second);
    }
  }
  EXPECT_NE(log.take().find("[squad] Bob clipped Foo: not saved, 2 squad saves are running"), std::string::npos);
  // Releases any save still blocked, so its thread can finish after the test.
  std::lock_guard guard(saves->lock);
  saves->open = true;
  saves->changed.notify_all();
}

TEST_F(Feed, open_reports_give_one_event_per_change_and_one_notice) {
  // The override makes the first answer report 3 open reports.
  service.control("users", Json{{"id", "u1"}, {"admin", true}, {"open_reports_override", 3}});
  join_squad();
  FeedRunner feed(app, {}, fast_timing());
  (void)poll_after(1);
  std::size_t seen = polls().size();
  service.control("events", Json{{"user", "u1"}, {"open_reports", 2}});
  (void)poll_after(seen);
  seen = polls().size();
  service.control("events", Json{{"user", "u1"}, {"open_reports", 2}});
  (void)poll_after(seen);
  seen = polls().size();
  service.control("events", Json{{"user", "u1"}, {"open_reports", 5}});
  (void)poll_after(seen);

  // The repeated 2 gives no event. The first count gives a summary notice, the drop from 3 to 2
  // gives none, and only the rise from 2 to 5 gives "New report".
  EXPECT_EQ(reports_changed(), (std::vector<std::string>{"3", "2", "5"}));
  auto notes = fixture.desktop.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (std::pair<std::string, std::string>{
                          "Reports waiting", "3 reported items are waiting in Admin → Reports."}));
  EXPECT_EQ(notes[1], (std::pair<std::string, std::string>{
                          "New report",
                          "Someone reported a shared clip or screenshot. Open Admin → Reports to look at it."}));
}

TEST_F(Feed, one_open_report_reads_item_is_and_none_gives_no_notice) {
  for (int n : {0, 1}) {
    // Each round resets the service and uses a fresh AppFixture, so the first report count is new
    // for that app.
    service.control("reset");
    service.control("users", Json{{"id", "u1"}, {"admin", true}, {"open_reports_override", n}});
    AppFixture fx;
    fx.state.token.set(service.token_for("u1"));
    {
      // Scoped so that the poller stops before the events are read.
      FeedRunner feed(fx.app, {}, fast_timing());
      (void)poll_after(0);
      // Waits up to 5 s for the first desktop event.
      for (int i = 0; i < 100 && fx.desktop.events().empty(); ++i) std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> changed;
    for (const auto& e : fx.desktop.events()) changed.push_back(e.payload);
    EXPECT_EQ(changed, (std::vector<std::string>{std::to_string(n)}));
    auto notes = fx.desktop.notifications();
    // A count of 0 still sends its event but gives no notice. A count of 1 uses the singular
    // wording.
    if (n == 0) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].second, "1 reported item is waiting in Admin → Reports.");
    }
  }
}

TEST_F(Feed, an_expired_login_logs_out_and_pauses_until_woken) {
  std::string token = log_in();
  service.revoke(token);
  FeedTiming timing = fast_timing();
  timing.logged_out = 30s;  // longer than the test waits: only a wake-up ends it
  FeedRunner feed(app, {}, timing);
  (void)poll_after(0);
  // Waits up to 10 s for the rejected poll to delete the account file.
  for (int i = 0; i < 200 && account_file_exists(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(account_file_exists());
  EXPECT_FALSE(fixture.state.token.copy().has_value());
  EXPECT_EQ(account_changed_events(), 1);
  std::this_thread::sleep_for(1500ms);  // the failure pause (0.3 s), then the logged-out one
  // The only poll is the rejected one. The 30 s logged-out pause outlasts the wait.
  EXPECT_EQ(polls().size(), 1u) << "nothing is polled while logged out";

  // A login wakes the poller: it polls at once.
  log_in();
  signal_feed_wake();
  Json next = poll_after(1);
  // The poll after logging in again starts without after=.
  EXPECT_EQ(next["query"], "v=2&feed=1");
}

TEST_F(Feed, joining_a_squad_during_the_pause_brings_a_poll_at_once) {
  // Bob is a second user whose squad this app will later join.
  service.control("users", Json{{"id", "u2"}, {"name", "Bob"}});
  std::string bob = service.token_for("u2");
  log_in();
  FeedTiming timing = fast_timing();
  timing.logged_out = 30s;
  FeedRunner feed(app, {}, timing);
  (void)poll_after(0);  // squad false: the 30 s pause
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(polls().size(), 1u);

  AppFixture other;
  other.state.token.set(bob);
  Json created = *squad_create(other.app);  // Bob's squad; creating it wakes the poller too
  Json woken = poll_after(1);
  EXPECT_EQ(woken["query"], "v=2&feed=1");
  std::this_thread::sleep_for(300ms);
  // The woken poll again finds no squad for this login, so it pauses once more.
  ASSERT_EQ(polls().size(), 2u);
  // Joining the squad also wakes the poller, and the next poll is made at once.
  auto joined = squad_join(app, created["code"].get<std::string>());
  ASSERT_TRUE(joined) << joined.error();
  Json next = poll_after(2);
  EXPECT_EQ(next["query"], "v=2&feed=1");
}

TEST_F(Feed, a_failed_poll_keeps_the_sequence_and_tries_again_after_the_pause) {
  join_squad();
  FeedRunner feed(app, {}, fast_timing());
  (void)poll_after(1);  // held
  // The scripted body lacks seq and events, so the answer can't be read, as in the reading table,
  // and the poll counts as failed.
  service.script(Json{{"path", "/api/squad/events"}, {"status", 200}, {"body", "{\"squad\":true}"}, {"times", 1}});
  service.control("events", Json{{"user", "u1"}, {"open_reports", 1}});  // answers the held poll
  Json failed = poll_after(2);
  Json again = poll_after(3);
  EXPECT_NE(failed["query"].get<std::string>().find("after="), std::string::npos);
  EXPECT_EQ(again["query"], failed["query"]) << "the sequence number survives a failure";
  // At least 0.25 s apart: the 0.3 s failure pause, with some slack for timing.
  EXPECT_GE(again["time"].get<double>() - failed["time"].get<double>(), 0.25) << "the failure pause";
}

// An answer past the records' bound, or with a key given twice, is unreadable: a failed poll, the sequence kept.
TEST_F(Feed, an_answer_past_the_bound_or_with_a_repeated_key_is_a_failed_poll) {
  // One MiB of padding makes the body larger than the records may be read from.
  const std::string big = R"({"squad":true,"seq":12345,"events":[],"pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  // A repeated seq is rejected even though each value alone is valid.
  const std::string repeated = R"({"squad":true,"seq":12345,"seq":12346,"events":[]})";
  join_squad();
  FeedRunner feed(app, {}, fast_timing());
  (void)poll_after(1);  // held
  for (const std::string* body : {&big, &repeated}) {
    SCOPED_TRACE(body->substr(0, 40));
    std::size_t seen = polls().size();
    service.script(Json{{"path", "/api/squad/events"}, {"status", 200}, {"body", *body}, {"times", 1}});
    service.control("events", Json{{"user", "u1"}, {"open_reports", 1}});  // answers the held poll
    Json failed = poll_after(seen);
    Json again = poll_after(seen + 1);
    EXPECT_NE(failed["query"].get<std::string>().find("after="), std::string::npos);
    EXPECT_EQ(again["query"], failed["query"]) << "the sequence number survives a failure";
    EXPECT_GE(again["time"].get<double>() - failed["time"].get<double>(), 0.25) << "the failure pause";
  }
}

// A logout and a login as someone else while Alice's poll is held: Bob's polls start without her sequence
// number, his open reports are news to him, and whatever her held poll then brings (her news, or a 401 for
// her ended login) changes nothing for him.
TEST_F(Feed, the_sequence_and_the_report_count_stay_with_the_login_they_were_read_with) {
  enum class Held { News, Expired };
  struct Case {
    const char* name;
    Held held;
  };
  const Case cases[] = {{"her news", Held::News}, {"a 401", Held::Expired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.control("reset");
    service.control("users", Json{{"id", "u1"}, {"admin", true}, {"open_reports_override", 3}});
    service.control("users", Json{{"id", "u2"}, {"name", "Bob"}, {"admin", true}, {"open_reports_override", 3}});
    AppFixture fx;
    const std::string alice = service.token_for("u1");
    fx.state.token.set(alice);
    ASSERT_TRUE(save_login_token(fx.state.data_dir, alice));
    ASSERT_TRUE(squad_create(fx.app));
    (void)wait_for_feed_wake(0ms);
    FeedRunner feed(fx.app, {}, fast_timing());
    (void)poll_after(1);  // Alice's second poll, with "after", is held
    std::size_t held = 1;
    if (c.held == Held::Expired) {
      // Her next poll is held by a script that answers 401 once released.
      service.script(Json{{"path", "/api/squad/events"}, {"hang", true}, {"status", 401},
                          {"json", {{"error", "Log in again"}}}, {"times", 1}});
      service.control("events", Json{{"user", "u1"}, {"open_reports", 3}});
      (void)poll_after(2);
      held = 2;
    }

    // The logout and Bob's login happen while Alice's poll is still out.
    account_logout(fx.app);
    const std::string bob = service.token_for("u2");
    fx.state.token.set(bob);
    ASSERT_TRUE(save_login_token(fx.state.data_dir, bob));
    if (c.held == Held::News) {
      service.control("events", Json{{"user", "u1"}, {"open_reports", 3}});
    } else {
      service.control("release");
    }

    // Bob's first poll comes right after hers, with his bearer token and no after=.
    Json bobs_first = poll_after(held + 1);
    EXPECT_EQ(bobs_first["headers"]["authorization"], "Bearer " + bob);
    EXPECT_EQ(bobs_first["query"], "v=2&feed=1") << "no sequence number of Alice's feed";
    // Waits up to 10 s for both notices: Alice's "Reports waiting" and Bob's.
    for (int i = 0; i < 200 && fx.desktop.notifications().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    std::vector<std::string> changed;
    int account_changed = 0;
    for (const auto& e : fx.desktop.events()) {
      if (e.name == "reports-changed") changed.push_back(e.payload);
      account_changed += e.name == "account-changed";
    }
    // Both counts are 3, yet Bob's is news because it belongs to a new login.
    EXPECT_EQ(changed, (std::vector<std::string>{"3", "3"})) << "Alice's count, then Bob's";
    auto notes = fx.desktop.notifications();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].first, "Reports waiting");
    EXPECT_EQ(fx.state.token.copy(), bob);
    EXPECT_EQ(read_login_token(fx.state.data_dir), bob);
    // A 401 for Alice's old poll does not log Bob out, so the only account change is the logout
    // itself.
    EXPECT_EQ(account_changed, 1) << "only the logout's";
  }
}

}  // namespace
}  // namespace zembra::testing
