// Telling the squad about the user's own squad clip, against the contract service.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "clips/clip_metadata.h"
#include "clips/squad_notice.h"
#include "fakes/log_watch.h"
#include "games/game_tracker.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Each test starts from a fresh data directory with the clip store loaded into shared state, and
// writes a placeholder file at the clip path so the notice has a real file to tag.
class SquadNoticeTest : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    std::filesystem::create_directories(fixture.state.data_dir);
    fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
    std::filesystem::create_directories(clip.parent_path());
    std::ofstream(clip) << "not really a video";
  }

  // Collects the payloads of every "clip-saved" desktop event in the order the fake desktop
  // recorded them; the tests count these to see whether the clip was shown again.
  std::vector<std::string> clips_saved() {
    std::vector<std::string> out;
    for (const auto& e : fixture.desktop.events()) {
      if (e.name == "clip-saved") out.push_back(e.payload);
    }
    return out;
  }
  // Reads the squad tag stored for the clip's original path under the store's lock; an empty
  // optional means the clip was never tagged.
  std::optional<SquadTag> tag() {
    return fixture.state.clips.with_locked([&](const ClipStore& s) { return clip_squad_tag(s, clip); });
  }

  std::filesystem::path clip = fixture.dir / "clips" / "Foo" / "Foo 2026-03-03 21-05-09.mp4";
};

TEST_F(SquadNoticeTest, the_moment_tags_the_clip_and_shows_it_again) {
  LogWatch log;
  std::string token = log_in();
  // The contract service's default reply names moment "moment-1"; that id becomes the tag, the
  // "moment" field of the saved-clip event and part of the log line.
  tell_squad(app, SquadNotice{token, "Foo", 30, clip});
  Json sent = service.requests("/api/squad/clip");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"game":"Foo","seconds":30})");
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(tag(), (SquadTag{"moment-1", std::nullopt}));
  auto saved = clips_saved();
  ASSERT_EQ(saved.size(), 1u);
  Json clip_json = *json::parse_text(saved[0]);
  EXPECT_EQ(clip_json["moment"], "moment-1");
  EXPECT_EQ(clip_json["squad_from"], nullptr);
  EXPECT_NE(log.take().find("[squad] told the squad: Foo (moment-1)"), std::string::npos);
}

TEST_F(SquadNoticeTest, answers_without_a_string_moment_do_nothing_and_an_empty_one_counts) {
  std::string token = log_in();
  // Each reply lacks a string "moment": null, a number, a missing key, an array and an empty body;
  // "times" 1 makes each scripted reply answer a single request, so the next loop pass scripts
  // afresh.
  for (const char* reply : {R"({"moment":null})", R"({"moment":5})", R"({})", "[]", ""}) {
    LogWatch log;
    service.script(Json{{"path", "/api/squad/clip"}, {"status", 200}, {"body", reply}, {"times", 1}});
    tell_squad(app, SquadNotice{token, "Foo", 30, clip});
    EXPECT_FALSE(tag().has_value()) << reply;
    EXPECT_TRUE(clips_saved().empty()) << reply;
    EXPECT_EQ(log.take(), "") << reply;
  }
  // An empty string is still a string, so it tags the clip with an empty moment and emits one
  // event.
  service.script(Json{{"path", "/api/squad/clip"}, {"status", 200}, {"body", R"({"moment":""})"}, {"times", 1}});
  tell_squad(app, SquadNotice{token, "Foo", 30, clip});
  EXPECT_EQ(tag(), (SquadTag{"", std::nullopt}));
  EXPECT_EQ(clips_saved().size(), 1u);
}

TEST_F(SquadNoticeTest, an_expired_login_is_only_logged) {
  LogWatch log;
  std::string token = log_in();
  // Revoking the token on the service makes the next request fail as not logged in.
  service.revoke(token);
  tell_squad(app, SquadNotice{token, "Foo", 30, clip});
  EXPECT_NE(log.take().find("[squad] couldn't tell the squad: NOT_LOGGED_IN"), std::string::npos);
  EXPECT_TRUE(account_file_exists()) << "the feed is what ends the login";
  EXPECT_EQ(account_changed_events(), 0);
}

TEST_F(SquadNoticeTest, a_clip_renamed_during_the_request_gets_the_tag_under_its_old_name_and_no_event) {
  std::string token = log_in();
  service.script(Json{{"path", "/api/squad/clip"}, {"hang", true}, {"times", 1}});
  std::thread notice([&] { tell_squad(app, SquadNotice{token, "Foo", 30, clip}); });
  // Polls for up to 200 × 50 ms = 10 s until the hanging request has reached the service, so the
  // rename happens while the reply is held back.
  for (int i = 0; i < 200 && service.requests("/api/squad/clip").empty(); ++i) std::this_thread::sleep_for(50ms);
  std::filesystem::rename(clip, clip.parent_path() / "Renamed.mp4");
  service.control("release");
  notice.join();
  EXPECT_EQ(tag(), (SquadTag{"moment-1", std::nullopt}));
  EXPECT_TRUE(clips_saved().empty());
}

TEST_F(SquadNoticeTest, no_notice_without_squad_clips_a_login_or_a_recent_game) {
  last_game().set(CacheEntry{"Foo", std::chrono::steady_clock::now()});
  // Each of the first three starts must send nothing: logged out, squad clips switched off, then a
  // last game seen 121 s ago.
  start_tell_squad(app, 30, clip);  // logged out
  log_in();
  fixture.state.settings.with_locked([](Settings& s) { s.squad_clips = false; });
  start_tell_squad(app, 30, clip);
  fixture.state.settings.with_locked([](Settings& s) { s.squad_clips = true; });
  last_game().set(CacheEntry{"Foo", std::chrono::steady_clock::now() - 121s});
  start_tell_squad(app, 30, clip);
  // These starts return before their work is done, so the test waits before checking that no
  // request arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.requests("/api/squad/clip").empty());

  last_game().set(CacheEntry{"Bar: The Game", std::chrono::steady_clock::now()});
  start_tell_squad(app, 12, clip);
  // Waits up to 10 s for the tag to appear, which shows the background notice has finished.
  for (int i = 0; i < 200 && !tag(); ++i) std::this_thread::sleep_for(50ms);
  Json sent = service.requests("/api/squad/clip");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"game":"Bar: The Game","seconds":12})") << "the last game, not the clip's";
  // The last game is shared state, so it is cleared here to keep it from reaching later tests.
  last_game().set(std::nullopt);
}

}  // namespace
}  // namespace zembra::testing
