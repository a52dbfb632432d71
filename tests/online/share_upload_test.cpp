// A clip shared as a link against the contract service: the fingerprint, the streamed upload and its progress,
// an "existing" reply, the failures, a clip that changes while it uploads, and a stalled transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <httplib.h>

#include "clips/share_commands.h"
#include "core/busy_jobs.h"
#include "online/account.h"
#include "online/share_upload.h"
#include "online/upload.h"
#include "online_test_env.h"
#include "share_test_env.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json parse(std::string_view text) { return *json::parse_text(text); }

TEST(ShareFingerprint, matches_an_independent_reference_around_the_sampled_mebibytes) {
  TempDir dir;
  const std::size_t mib = 1'048'576;
  // The sizes straddle the sampled regions. At mib+1 the tail is min(1, MiB) = 1 byte. At 2*mib
  // the tail is exactly 1 MiB. At 3*mib+5 the tail is capped at 1 MiB, so the bytes from 1 MiB up
  // to 2 MiB+5 are skipped.
  const std::vector<std::size_t> sizes = {0, 1, mib - 1, mib, mib + 1, 2 * mib, 2 * mib + 7, 3 * mib + 5};
  std::vector<fs::path> paths;
  write_bytes(dir.path() / "abc", "abc");
  paths.push_back(dir.path() / "abc");
  for (std::size_t size : sizes) {
    paths.push_back(dir.path() / std::to_string(size));
    // Each file is seeded with its own size, so no two files share their leading bytes.
    write_bytes(paths.back(), known_bytes(size, static_cast<std::uint32_t>(size)));
  }
  auto refs = python_reference(paths);
  ASSERT_EQ(refs.size(), paths.size());
  // The three-byte file checks the reference script itself against a fixed value. Its last 16 hex
  // digits are the size, 3.
  EXPECT_EQ(refs[0].fingerprint, "c11ab6d2519bc2b20000000000000003");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    auto fingerprint = share_fingerprint(paths[i]);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_EQ(*fingerprint, refs[i].fingerprint);
  }
  // The middle of a large file is not read: changing it keeps the fingerprint.
  std::string bytes = known_bytes(3 * mib, 9);
  write_bytes(dir.path() / "big", bytes);
  auto before = share_fingerprint(dir.path() / "big");
  // In a 3 MiB file the sampled parts are the first MiB and the last MiB, which starts at 2 MiB.
  // Byte 1.5 MiB lies between them, so flipping one bit there goes unread.
  bytes[mib + mib / 2] ^= 1;
  write_bytes(dir.path() / "big", bytes);
  EXPECT_EQ(share_fingerprint(dir.path() / "big"), before);
  // A file that cannot be read gives an error rather than a fingerprint.
  EXPECT_FALSE(share_fingerprint(dir.path() / "missing"));
}

class ShareUpload : public OnlineTest {
 protected:
  // Clips are looked for in the settings' output folder. share_clip_command refuses files outside
  // it.
  fs::path clips() { return fixture.state.settings.copy().output_dir; }

  // A clip of the library: any bytes in an .mp4 file will do for the service.
  fs::path put_clip(const std::string& name, std::size_t size, std::uint32_t seed = 1) {
    fs::path path = clips() / (name + ".mp4");
    write_bytes(path, known_bytes(size, seed));
    return path;
  }

  // The progress events, after the first `skip` events of any name.
  std::vector<Json> progress_events(std::size_t skip = 0) {
    std::vector<Json> out;
    auto events = fixture.desktop.events();
    for (std::size_t i = skip; i < events.size(); ++i) {
      if (events[i].name == "share-progress") out.push_back(parse(events[i].payload));
    }
    return out;
  }

  // PUT requests are the file uploads to the storage address; the announcement and the
  // confirmation are POSTs.
  Json puts() {
    Json out = Json::array();
    for (const auto& r : service.requests()) {
      if (r["method"] == "PUT") out.push_back(r);
    }
    return out;
  }
};

TEST_F(ShareUpload, a_clip_is_announced_streamed_whole_and_confirmed) {
  log_in();
  // 600000 bytes take three chunks of up to 262144 bytes. The sent counts are 262144, 524288 and
  // 600000, so the first progress event reports 262144.
  fs::path clip = put_clip("Valorant 2026-03-11 20-15-02", 600'000);
  auto reply = share_clip_command(app, clip.string(), true);
  ASSERT_TRUE(reply) << reply.error();
  // The busy-job count returns to zero once the share has finished.
  EXPECT_EQ(busy_jobs().load(), 0);
  Json share = parse(*reply);
  EXPECT_EQ(share["title"], "Valorant 2026-03-11 20-15-02");
  EXPECT_EQ(share["size"], 600'000);
  EXPECT_EQ(fixture.desktop.clipboard(), share["url"].get<std::string>());

  auto ref = python_reference({clip});
  ASSERT_EQ(ref.size(), 1u);
  Json log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/shares");
  // The announcement lists its members in name order. Without a thumbnail, "thumb_size" is 0, and
  // "duration" is 0.0. Its fingerprint must equal the reference's.
  EXPECT_EQ(log[0]["body"], R"({"duration":0.0,"fingerprint":")" + ref[0].fingerprint +
                                R"(","game":null,"moment":null,"size":600000,"thumb_size":0,)"
                                R"("title":"Valorant 2026-03-11 20-15-02"})");
  const Json& put = log[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["headers"]["content-type"], "video/mp4");
  // A Content-Length with no Transfer-Encoding means the video is streamed with its length stated
  // up front, not chunked. The bearer token is not sent to the upload address.
  EXPECT_EQ(put["headers"]["content-length"], "600000");
  EXPECT_EQ(put["headers"]["user-agent"], "ZEMBRA/0.9.2");
  EXPECT_FALSE(put["headers"].contains("authorization"));
  EXPECT_FALSE(put["headers"].contains("transfer-encoding"));
  // The service hashes what it received. A match with the file's SHA-256 shows every byte arrived,
  // in order.
  EXPECT_EQ(put["sha256"], ref[0].sha256);
  EXPECT_EQ(log[2]["path"], "/api/shares/" + share["id"].get<std::string>() + "/done");

  // The first chunk's event at once, the one that reaches the total, and one more after the service took it.
  auto events = progress_events();
  // The first chunk reports at once. The 524288 mark may or may not get an event, depending on the
  // 100 ms spacing. Reaching the total gives one event, and the service's answer gives a final
  // one.
  ASSERT_GE(events.size(), 3u);
  ASSERT_LE(events.size(), 4u) << "at most one event per 100 ms besides the final ones";
  EXPECT_EQ(events[0], parse(R"({"path":")" + clip.string() + R"(","sent":262144,"total":600000})"));
  EXPECT_EQ(events[events.size() - 2]["sent"], 600'000);
  EXPECT_EQ(events.back(), parse(R"({"path":")" + clip.string() + R"(","sent":600000,"total":600000})"));
}

TEST_F(ShareUpload, a_clip_the_service_holds_already_is_not_sent_again) {
  log_in();
  fs::path clip = put_clip("Again", 1000);
  // This first share puts the file on the service, so the second request for the same bytes is
  // answered as already held.
  ASSERT_TRUE(share_clip_command(app, clip.string(), true));
  service.clear_requests();
  std::size_t events_before = fixture.desktop.events().size();
  ASSERT_TRUE(fixture.desktop.set_clipboard_text(""));

  auto again = share_clip_command(app, clip.string(), true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(parse(*again)["already"], true);
  EXPECT_EQ(service.requests().size(), 1u) << "only the share request";
  EXPECT_TRUE(progress_events(events_before).empty());
  EXPECT_EQ(fixture.desktop.clipboard(), parse(*again)["url"].get<std::string>());
  EXPECT_EQ(busy_jobs().load(), 0);
}

TEST_F(ShareUpload, failures_say_what_failed_and_the_job_ends_on_every_path) {
  fs::path clip = put_clip("Clip", 5000);
  std::string long_text;
  // The text is 300 characters, 400 bytes, with "ü" at every index divisible by 3. Indices 0 to
  // 198 hold 67 of them, so the first 200 characters take 200 + 67 = 267 bytes.
  for (int i = 0; i < 300; ++i) long_text += (i % 3 == 0 ? "\xC3\xBC" : "x");  // "ü" is one character, two bytes
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string path;
    bool mic;
    std::string error;
  };
  std::vector<Case> cases = {
      {"logged out", [&] { fixture.state.token.set(std::nullopt); }, clip.string(), true, "Log in under Account first."},
      {"outside the clips folder", [&] { log_in(); }, (fixture.dir.path() / "x.mp4").string(), true,
       "This file is not in the clips folder."},
      {"deleted from the library", [&] { log_in(); }, (clips() / "Gone.mp4").string(), true, "The clip no longer exists"},
      {"a reply without an upload address",
       [&] {
         log_in();
         service.script(parse(R"({"path":"/api/shares","method":"POST","json":{"id":"x"},"times":1})"));
       },
       clip.string(), true, "bad server reply"},
      {"the storage refuses the video",
       [&] {
         log_in();
         // The storage's error body is cut to 200 characters, not bytes, so a two-byte "ü" is
         // never split.
         service.script(Json{{"path", "/upload/*"}, {"status", 413}, {"body", long_text}, {"times", 1}});
       },
       clip.string(), true, "Upload failed: " + first_characters(long_text, 200)},
      {"an expired login",
       [&] {
         log_in();
         // The cases run in order on one fixture. This 401 comes last, and the login it ends is
         // checked after the loop.
         service.script(parse(R"({"path":"/api/shares","status":401,"json":{"error":"Log in again"},"times":1})"));
       },
       clip.string(), true, "Your login expired. Log in again under Account."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto reply = share_clip_command(app, c.path, c.mic);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // The busy-job count must return to zero after each failure, whichever step failed.
    EXPECT_EQ(busy_jobs().load(), 0);
  }
  EXPECT_EQ(first_characters(long_text, 200).size(), 267u) << "200 characters, of which 67 take two bytes";
  EXPECT_FALSE(fixture.state.token.copy()) << "the 401 ended the login";
  EXPECT_TRUE(service.requests("/api/shares/x/done").empty());
}

TEST_F(ShareUpload, a_clip_without_a_microphone_track_cannot_leave_it_out) {
  log_in();
  fs::path clip = put_clip("No mic", 5000);
  // The clip is random bytes with no microphone track. Asking to leave the microphone out fails
  // before the service is called.
  auto reply = share_clip_command(app, clip.string(), false);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(service.requests().empty()) << "nothing is sent: " << reply.error();
  EXPECT_EQ(busy_jobs().load(), 0);
}

TEST_F(ShareUpload, the_thumbnail_goes_first_and_its_refusal_stops_the_share) {
  std::string token = log_in();
  fs::path video = put_clip("Thumbs", 3000);
  fs::path thumb = fixture.dir.path() / "thumb.jpg";
  write_bytes(thumb, known_bytes(700, 3));
  // progress_path names the clip in progress events; the thumbnail is uploaded before the video.
  ShareFiles files{.progress_path = video.string(), .video = video, .thumbnail = thumb};

  auto shared = upload_share(app, token, {.title = "Thumbs"}, files);
  ASSERT_TRUE(shared) << shared.error();
  Json sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "image/jpeg");
  EXPECT_EQ(sent[0]["size"], 700);
  EXPECT_EQ(sent[1]["headers"]["content-type"], "video/mp4");
  // The announcement states the thumbnail's 700 bytes as "thumb_size".
  EXPECT_EQ(service.requests("/api/shares")[0]["json"]["thumb_size"], 700);

  service.clear_requests();
  // The scripted 403 hits the first upload, which is the thumbnail's. The error names the
  // thumbnail and the reason phrase of its status.
  service.script(parse(R"({"path":"/upload/*","method":"PUT","status":403,"body":"no","times":1})"));
  auto refused = upload_share(app, token, {.title = "Thumbs 2"}, {.progress_path = "p", .video = put_clip("T2", 10, 2), .thumbnail = thumb});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Thumbnail upload failed (403 Forbidden)");
  EXPECT_EQ(puts().size(), 1u) << "the video is not sent";

  // A reply without a thumbnail address: only the video goes.
  service.clear_requests();
  // The scripted announcement reply has no thumbnail address, so the thumbnail is skipped and only
  // the video is put, to "/upload/x".
  service.script(Json{{"path", "/api/shares"}, {"method", "POST"}, {"times", 1},
                      {"json", {{"id", "x"}, {"upload", service.base() + "/upload/x"}}}});
  auto unconfirmed = upload_share(app, token, {.title = "T3"}, {.progress_path = "p", .video = video, .thumbnail = thumb});
  EXPECT_EQ(unconfirmed.error(), "Nothing was uploaded") << "the fake keeps no share it did not hand out";
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0]["path"], "/upload/x");
}

TEST_F(ShareUpload, a_clip_that_changes_during_the_upload_never_sends_a_body_unlike_its_length) {
  std::string token = log_in();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool completes;
    std::uint32_t seed;  // each case its own bytes, so the service never finds the other one's share
  };
  const Case cases[] = {
      {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << known_bytes(300'000, 6); }, true, 5},
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 400'000); }, false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    // Each case writes 900000 bytes, which the announcement states as the size before the clip
    // changes.
    const std::string original = known_bytes(900'000, c.seed);
    fs::path clip = clips() / (std::string(c.name) + ".mp4");
    write_bytes(clip, original);
    // The service takes its time with the share request; the clip changes meanwhile, after its size was read.
    service.script(parse(R"({"path":"/api/shares","method":"POST","delay":2.0,"times":1})"));
    // The thread overwrites this placeholder. It remains only if upload_share never returns.
    Result<Share> shared = fail("not run");
    std::thread upload([&] { shared = upload_share(app, token, {.title = c.name}, {.progress_path = "p", .video = clip}); });
    while (service.requests("/api/shares").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(clip);
    upload.join();
    // A grown clip is sent as its first 900000 bytes, whose hash equals the original's. A clip
    // shrunk to 400000 could not fill the stated length, so the share fails and no "/done" is
    // sent.
    if (c.completes) {
      ASSERT_TRUE(shared) << shared.error();
      EXPECT_EQ(shared->size, original.size());
      write_bytes(fixture.dir.path() / "original", original);
      EXPECT_EQ(puts()[0]["sha256"], python_reference({fixture.dir.path() / "original"})[0].sha256);
    } else {
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error(), "The clip changed while it was uploading. Try again.");
      for (const auto& r : service.requests()) EXPECT_FALSE(r["path"].get<std::string>().ends_with("/done"));
    }
  }
}

TEST_F(ShareUpload, a_clip_swapped_for_a_link_or_led_out_of_the_folder_is_never_read) {
  std::string token = log_in();
  const std::string secret = known_bytes(4000, 11);
  write_bytes(fixture.dir.path() / "private" / "secret.mp4", secret);
  fs::path real = put_clip("Real", 3000, 12);
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // the clip path the share is asked for
    bool by_command;                    // through share_clip (with its checks of the path) or upload_share alone
    std::string error;                  // empty: shared
  };
  // An outside path is refused with a message that names the clips folder it left.
  const std::string outside = "the clip no longer exists: it is not inside " + clips().string();
  const std::vector<Case> cases = {
      {"a link to a private file",
       [&] {
         // The link target holds bytes outside the clips folder. upload_share refuses the link
         // itself, not just where it leads.
         fs::create_symlink(fixture.dir.path() / "private" / "secret.mp4", clips() / "Swapped.mp4");
         return clips() / "Swapped.mp4";
       },
       false, "the clip no longer exists: it is a link"},
      {"a link to another clip, through the command",
       [&] {
         // This link points at a clip inside the folder and still fails through the command: links
         // are refused wherever they lead.
         fs::create_symlink(real, clips() / "Link.mp4");
         return clips() / "Link.mp4";
       },
       true, "the clip no longer exists: it is a link"},
      {"a game folder that leads out",
       [&] {
         // A folder link inside the clips folder resolves to the private folder, so the file is
         // refused as outside the folder passed as inside.
         fs::create_symlink(fixture.dir.path() / "private", clips() / "Evil");
         return clips() / "Evil" / "secret.mp4";
       },
       false, outside},
      {"a pipe",
       [&] {
         // A FIFO is refused as not a regular file, before it is opened for reading.
         EXPECT_EQ(::mkfifo((clips() / "Pipe.mp4").c_str(), 0600), 0);
         return clips() / "Pipe.mp4";
       },
       false, "the clip no longer exists: it is not a regular file"},
      {"a plain clip, through the command", [&] { return real; }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    fs::path path = c.prepare();
    Result<std::string> shared = fail("not run");
    if (c.by_command) {
      shared = share_clip_command(app, path.string(), true);
    } else {
      // .inside hands upload_share the folder the video must stay within, so the folder check runs
      // without the command as well.
      auto share = upload_share(app, token, {.title = c.name}, {.progress_path = "p", .video = path, .inside = clips()});
      shared = share ? Result<std::string>(share->url) : fail(share.error());
    }
    if (c.error.empty()) {
      ASSERT_TRUE(shared) << shared.error();
      ASSERT_EQ(puts().size(), 1u);
      EXPECT_EQ(puts()[0]["sha256"], python_reference({real})[0].sha256);
    } else {
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error(), c.error);
      // Every refusal happens before the announcement, so the service logs no request.
      EXPECT_TRUE(service.requests().empty()) << "nothing is announced or sent";
    }
    EXPECT_EQ(busy_jobs().load(), 0);
  }
}

TEST_F(ShareUpload, a_transfer_that_stalls_is_abandoned) {
  std::string token = log_in();
  SilentListener silent;
  service.script(Json{{"path", "/api/shares"}, {"method", "POST"}, {"json", {{"id", "x"}, {"upload", silent.url("/up")}}}});
  // 32 MiB is large enough that, with a peer that never reads, the socket buffers fill and the
  // upload's writes stop making progress.
  fs::path clip = put_clip("Stalls", 32 * 1024 * 1024, 7);
  auto started = std::chrono::steady_clock::now();
  // The last argument is the stall limit. Two seconds with no progress abandon the transfer.
  auto shared = upload_share(app, token, {.title = "Stalls"}, {.progress_path = "p", .video = clip}, std::chrono::seconds(2));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "Can't reach the Zembra! server. Check your internet connection.");
  // The 60 s bound shows the transfer was given up rather than carried on until some later limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// With the stall limit at 1 s, the service takes 3 s to answer once a whole file (or the confirmation) has
// reached it: the share waits for the answer instead of calling the service unreachable.
TEST_F(ShareUpload, a_slow_reply_after_an_upload_is_waited_for) {
  std::string token = log_in();
  fs::path thumb = fixture.dir.path() / "thumb.jpg";
  write_bytes(thumb, known_bytes(700, 3));
  struct Case {
    const char* name;
    bool with_thumbnail;  // sent first, when there is one
    const char* script;
  };
  const Case cases[] = {
      {"the thumbnail", true, R"({"path":"/upload/*","method":"PUT","delay":3,"times":1})"},
      {"the video", false, R"({"path":"/upload/*","method":"PUT","delay":3,"times":1})"},
      {"the confirmation", false, R"({"path":"/api/shares/*","method":"POST","delay":3,"times":1})"},
  };
  std::uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script(parse(c.script));
    // ++seed gives each case different bytes, 21 to 23, so the service never answers with a share
    // it already holds.
    fs::path clip = put_clip(c.name, 400'000, ++seed);
    ShareFiles files{.progress_path = "p", .video = clip, .thumbnail = std::nullopt};
    if (c.with_thumbnail) files.thumbnail = thumb;
    // The 1 s stall limit is shorter than the 3 s scripted delay. The share still succeeds, so the
    // limit does not cut short the wait for an answer once the body has been sent.
    auto shared = upload_share(app, token, {.title = c.name}, files, std::chrono::seconds(1));
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->size, 400'000u);
  }
}

// An upload target that takes in about 400 kB a second.
class SlowUploadTarget {
 public:
  SlowUploadTarget() {
    // The reader sleeps 10 ms after each chunk, which keeps the transfer slow. Returning false
    // once stopping_ is set ends a read still in progress, so shutdown does not wait for the rest
    // of the body.
    server_.Put("/up", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      read([this](const char*, std::size_t size) {
        received_ += size;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stopping_;
      });
      res.set_content("", "text/plain");
    });
    // The port is bound before the thread starts, so url() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowUploadTarget() {
    // stopping_ is set before stop() so that a handler still reading returns false and lets the
    // join below finish.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  SlowUploadTarget(const SlowUploadTarget&) = delete;
  SlowUploadTarget& operator=(const SlowUploadTarget&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
  std::size_t received() const { return received_; }

 private:
  httplib::Server server_;
  // received_ and stopping_ are atomic because the server thread writes or reads them while the
  // test thread does the other.
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ShareUpload, a_logout_ends_a_running_share_and_nothing_is_confirmed_with_the_old_login) {
  std::string token = log_in();
  SlowUploadTarget target;
  service.script(Json{{"path", "/api/shares"}, {"method", "POST"}, {"json", {{"id", "x"}, {"upload", target.url()}}}});
  // 8 MiB at about 400 kB a second takes roughly 20 s, so the logout below falls in the middle of
  // the transfer.
  const std::size_t size = 8 * 1024 * 1024;
  fs::path clip = put_clip("Logged out", size, 9);
  Result<Share> shared = fail("not run");
  std::thread upload([&] { shared = upload_share(app, token, {.title = "Logged out"}, {.progress_path = "p", .video = clip}); });
  // The loop waits up to 600 × 50 ms = 30 s for the first bytes to reach the target.
  for (int i = 0; i < 600 && target.received() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(target.received(), 0u);
  // account_logout runs on the test thread while the upload thread is streaming. It ends the share
  // with the logged-out error.
  account_logout(app);
  upload.join();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "Log in under Account first.");
  EXPECT_LT(target.received(), size) << "the transfer ended";
  // After the logout no confirmation is sent, so the old token is never used for "/done".
  EXPECT_TRUE(service.requests("/api/shares/x/done").empty());
}

}  // namespace
}  // namespace zembra::testing
