// Ids that reach a service path from elsewhere (the service's own replies, a clip's stored moment, the page's
// arguments) against the contract service: an id that would walk out of its segment ("..", "/") sends nothing
// with the login, and a query value is encoded.
#include <gtest/gtest.h>

#include <functional>

#include "clips/clip_metadata.h"
#include "clips/split_screen.h"
#include "core/clip_store.h"
#include "online/share_upload.h"
#include "online/shot_upload.h"
#include "online/social.h"
#include "online_test_env.h"
#include "share_test_env.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

class HostileIds : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    // The data directory is created before the clip store is loaded from it, and the loaded store
    // is set into the shared state so that tagged_clip and split_screen_clip_command work on the
    // same store.
    fs::create_directories(fixture.state.data_dir);
    fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
  }

  // The service hands out `id` for a new share or shot, with an upload address that takes anything.
  void reply_with_id(const std::string& path, const std::string& id) {
    // The POST reply carries the hostile id and is scripted for one use only; its upload address
    // lies under /upload/, which the next script answers with 200 for any PUT.
    service.script(Json{{"path", path}, {"method", "POST"}, {"times", 1},
                        {"json", {{"id", id}, {"upload", service.base() + "/upload/hostile"}}}});
    service.script(Json{{"path", "/upload/*"}, {"method", "PUT"}, {"status", 200}, {"body", ""}});
  }

  // Writes a 1000-byte clip under clips/Foo and, under the store's lock, tags it with the given
  // moment and no second value, so the split-screen command reads that moment from the store.
  fs::path tagged_clip(const std::string& moment) {
    fs::path clip = fixture.dir / "clips" / "Foo" / "Foo 2026-03-03 21-05-09.mp4";
    write_bytes(clip, known_bytes(1000));
    fixture.state.clips.with_locked(
        [&](ClipStore& store) { set_clip_squad_tag(store, clip, SquadTag{moment, std::nullopt}); });
    return clip;
  }
};

TEST_F(HostileIds, an_id_that_leaves_its_segment_sends_nothing_with_the_login) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> run;  // the failure text, or a success
    std::string error;                         // empty: succeeds
    std::vector<std::string> targets;          // every request the service may see, in order
  };
  // One login serves every case; after each case the loop checks that the stored token is still
  // there.
  const std::string token = log_in();
  // Scripts the reply, writes a 5000-byte video and uploads it: TRY_VOID hands back the upload's
  // failure as the case's result, and an empty string stands for success.
  auto share_with_id = [&](const std::string& id) -> Result<std::string> {
    reply_with_id("/api/shares", id);
    fs::path video = fixture.dir / "clips" / "Clip.mp4";
    write_bytes(video, known_bytes(5000));
    TRY_VOID(upload_share(app, token, {.title = "Clip"}, {.progress_path = "p", .video = video}));
    return std::string();
  };
  std::vector<Case> cases = {
      {"a share id that climbs to /me",
       [&] { return share_with_id("../../me"); },
       "bad server reply",
       {"/api/shares"}},
      {"a share id with a slash",
       [&] { return share_with_id("x/react"); },
       "bad server reply",
       {"/api/shares"}},
      {"a shot id of two dots",
       [&]() -> Result<std::string> {
         // A shot id of "..": the only request the case allows is this POST, so no later request
         // may carry the id in its path.
         reply_with_id("/api/shots", "..");
         // The bytes begin with the PNG file signature, followed by 100 known bytes.
         std::string png = "\x89PNG\r\n\x1a\n" + known_bytes(100);
         TRY_VOID(upload_shot(token, ShotUpload{.png = png}));
         return std::string();
       },
       "bad server reply",
       {"/api/shots"}},
      {"a moment of two dots",
       [&]() -> Result<std::string> { return split_screen_clip_command(app, tagged_clip(".."), true); },
       "Bad moment id",
       {}},
      {"a moment of one dot",
       [&]() -> Result<std::string> { return split_screen_clip_command(app, tagged_clip("."), true); },
       "Bad moment id",
       {}},
      {"an empty moment",
       [&]() -> Result<std::string> { return split_screen_clip_command(app, tagged_clip(""), true); },
       "Bad moment id",
       {}},
      {"a user id that climbs to the administrators",
       [&]() -> Result<std::string> { return json::dump_compact(TRY(user_profile(app, "../admin/users"))); },
       "Bad user id",
       {}},
      {"a user id with a query",
       [&]() -> Result<std::string> { return json::dump_compact(TRY(user_profile(app, "u2?admin=1"))); },
       "Bad user id",
       {}},
      {"a plain user id",
       [&]() -> Result<std::string> { return json::dump_compact(TRY(user_profile(app, "u1"))); },
       "",
       {"/api/users/u1"}},
      {"a period with a second pair and a path",
       [&]() -> Result<std::string> {
         // The leaderboard reply is scripted inside the case because the loop deletes every script
         // before each case runs.
         service.script(Json{{"path", "/api/squad/leaderboard"}, {"json", {{"squad", true}, {"rows", Json::array()}}}});
         // The whole period is one query value: "&", "=" and "/" become %26, %3D and %2F, while
         // "." is left as it is, as the expected target shows.
         return json::dump_compact(TRY(squad_leaderboard(app, "all&user=u2/../x")));
       },
       "",
       {"/api/squad/leaderboard?period=all%26user%3Du2%2F..%2Fx"}},
      {"a plain period",
       [&]() -> Result<std::string> { return json::dump_compact(TRY(squad_leaderboard(app, "month"))); },
       "",
       {"/api/squad/leaderboard?period=month"}},
  };
  // Each case starts with the service's scripts deleted and its request log cleared, so a reply or
  // request from one case cannot show up in the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.control("script", nullptr, "DELETE");
    service.clear_requests();
    auto result = c.run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT stops the test when a hostile id gets through, so error() is only read from a
      // failed result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    std::vector<std::string> seen;
    // Each target is the path with its query, in order of arrival. An empty list, as in the moment
    // and user cases, means the id was refused before any request was sent.
    for (const auto& r : service.requests()) seen.push_back(r["target"].get<std::string>());
    EXPECT_EQ(seen, c.targets);
    // A refused id must not end the login: the token stays in the shared state.
    EXPECT_TRUE(fixture.state.token.copy()) << "the login stays";
  }
}

}  // namespace
}  // namespace zembra::testing
