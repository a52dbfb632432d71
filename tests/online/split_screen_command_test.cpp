// The split-screen command against the contract service: the moment's angles are fetched, downloaded into a
// private folder of the job and rendered beside the clip.
#include <gtest/gtest.h>

#include <httplib.h>

#include "clips/clip_metadata.h"
#include "clips/split_screen.h"
#include "common/spawn.h"
#include "core/busy_jobs.h"
#include "fakes/log_watch.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Prepends the quiet-output flags and -y, so a rerun can overwrite an existing file. It then runs
// ffmpeg with a two-minute limit. On failure it prints stderr, or the spawn error when ffmpeg
// never ran. An ASSERT inside a void helper returns only from the helper, so the calling test
// keeps going.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto out = proc::run({.program = "ffmpeg", .args = args}, std::chrono::seconds(120));
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
}

// A one-second clip of one colour (or of a moving test picture), with a tone.
void make_video(const fs::path& path, const std::string& colour) {
  fs::create_directories(path.parent_path());
  // An empty colour picks the moving test source. Any other value gives a solid frame. Both are
  // 320x180 at 30 fps for 1 s.
  std::string picture = colour.empty() ? "testsrc2=s=320x180:r=30:d=1" : "color=c=" + colour + ":s=320x180:r=30:d=1";
  // The tone is also 1 s long. -shortest ends the file at the shorter of the two inputs, so
  // picture and sound stop together.
  ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=f=440:d=1", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4", path.string()});
}

// The average colour of a 20x20 square around (x, y) half-way through the video.
std::array<int, 3> colour_at(const fs::path& video, int x, int y) {
  // Seeks to 0.5 s and takes a single frame. It crops the 20x20 square whose top-left corner is
  // (x-10, y-10), converts it to packed rgb24 and writes the raw bytes to stdout.
  auto out = proc::run({.program = "ffmpeg",
                        .args = {"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", video.string(),
                                 "-frames:v", "1", "-vf", fmt::format("crop=20:20:{}:{},format=rgb24", x - 10, y - 10),
                                 "-f", "rawvideo", "-"}},
                       std::chrono::seconds(60));
  std::array<int, 3> sum{0, 0, 0};
  // A good frame gives exactly 20*20*3 = 1200 bytes. A failed run or a crop outside the frame
  // returns all zeros, and zeros fail every "greater than 180" check below.
  if (!out || out->out.size() != 20 * 20 * 3) return sum;
  // The rgb24 bytes repeat R,G,B, so i % 3 picks the channel. The cast keeps bytes above 127 from
  // counting as negative.
  for (std::size_t i = 0; i < out->out.size(); ++i) sum[i % 3] += static_cast<unsigned char>(out->out[i]);
  // Divides by the 400 pixels. A solid red square sums R to 400*255 = 102000, which gives 255.
  for (int& s : sum) s /= 400;
  return sum;
}

class SplitScreenCommand : public OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    // The clip store is loaded from the fresh data folder into shared state before the source clip
    // is written. The clip gets the moving picture so that it differs from every angle's solid
    // colour.
    fs::create_directories(fixture.state.data_dir);
    fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
    make_video(clip, "");
  }

  void tag(const std::string& moment) {
    // Marks the clip as part of the moment, with no second tag value, and files it under game
    // "Foo". Both writes happen under the store lock.
    fixture.state.clips.with_locked([&](ClipStore& store) {
      set_clip_squad_tag(store, clip, SquadTag{moment, std::nullopt});
      set_clip_game(store, clip, "Foo");
    });
  }

  // Serves the file's bytes from the service at /NAME; its address.
  std::string serve(const std::string& name, const fs::path& file) {
    // Uploads the file through the fake's PUT endpoint. It returns the public address that the
    // angle JSON then points at.
    httplib::Client client("127.0.0.1", service.port());
    auto bytes = files::read_file(file);
    // An unreadable file is uploaded as an empty body, so the check above is what flags it.
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(client.Put("/_fake/files/" + name, bytes.value_or(""), "application/octet-stream"));
    return service.base() + "/" + name;
  }

  // Returns the names of the job folders under the angles folder. It returns an empty list when
  // that folder is unset or absent, so a test can assert that no download was left behind.
  std::vector<std::string> job_folders() {
    std::vector<std::string> out;
    auto root = angles_folder();
    // The error_code overload keeps exists() from throwing on an unreadable path.
    std::error_code ec;
    if (!root || !fs::exists(*root, ec)) return out;
    for (const auto& e : fs::directory_iterator(*root)) out.push_back(e.path().filename().string());
    return out;
  }

  // The clip's file name determines the output name, e.g. "Foo 2026-03-03 21-05-09
  // (split-screen).mp4".
  fs::path clip = fixture.dir / "clips" / "Foo" / "Foo 2026-03-03 21-05-09.mp4";
};

TEST_F(SplitScreenCommand, a_clip_outside_a_moment_or_without_a_login_asks_for_nothing) {
  // The busy-job count is sampled first, to show that a refused command does not leave the counter
  // raised.
  int busy = busy_jobs().load();
  log_in();
  auto made = split_screen_clip_command(app, clip, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "This clip isn't part of a squad moment");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(busy_jobs().load(), busy);

  tag("m1");
  // Once tagged, the missing token is the next refusal, and it still happens before any request.
  fixture.state.token.set(std::nullopt);
  EXPECT_EQ(split_screen_clip_command(app, clip, true).error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SplitScreenCommand, the_moment_id_is_encoded_and_the_service_replies_are_mapped) {
  // The moment id holds a space, slashes, dots and a question mark. It must reach the service as a
  // single path segment.
  tag("m 1/../x?y");
  std::string token = log_in();
  EXPECT_EQ(split_screen_clip_command(app, clip, true).error(),
            "No one in your squad shared their angle of this moment yet. Ask them to press Share link on it.");
  Json asked = service.requests();
  ASSERT_EQ(asked.size(), 1u);
  // The space becomes %20, "/" becomes %2F and "?" becomes %3F, while ".." stays as it is. The id
  // therefore cannot climb out of /api/moments.
  EXPECT_EQ(asked[0]["path"], "/api/moments/m%201%2F..%2Fx%3Fy/angles");

  // Sent once, "angles" arrives as an object instead of an array, and the reader's error text
  // reaches the user unchanged.
  service.script(Json{{"path", "/api/moments/*"}, {"json", Json{{"angles", Json{{"id", "a"}}}}}, {"times", 1}});
  EXPECT_EQ(split_screen_clip_command(app, clip, true).error(), "invalid type: map, expected a sequence");
  service.script(Json{{"path", "/api/moments/*"},
                      {"json", Json{{"angles", Json::array({Json{{"id", "a"}, {"name", "Ann"},
                                                                 {"video", "http://example.com/a.mp4"}}})}}},
                      {"times", 1}});
  // An http address is refused before any download starts.
  EXPECT_EQ(split_screen_clip_command(app, clip, true).error(),
            "Couldn't download Ann's angle: its address does not use https");
  // This address is on the service but has no file behind it, so the download fails with 404 after
  // the job has begun.
  service.script(Json{{"path", "/api/moments/*"},
                      {"json", Json{{"angles", Json::array({Json{{"id", "a"}, {"name", "Ann"},
                                                                 {"video", service.base() + "/s/gone"}}})}}},
                      {"times", 1}});
  auto missing = split_screen_clip_command(app, clip, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't download Ann's angle: HTTP status 404")) << missing.error();
  EXPECT_TRUE(job_folders().empty()) << "a failed job leaves no download behind";

  service.revoke(token);
  // A revoked token makes the service reject the request, which maps to the expiry message and
  // deletes the saved account file.
  EXPECT_EQ(split_screen_clip_command(app, clip, true).error(), "Your login expired. Log in again under Account.");
  EXPECT_FALSE(account_file_exists());
}

TEST_F(SplitScreenCommand, the_first_three_angles_each_show_their_own_teammate) {
  tag("moment-7");
  log_in();
  // Five angles whose ids all filter to the key "x1": each tile must still show its own teammate's video.
  const char* colours[] = {"red", "lime", "blue", "white", "white"};
  // Four ids to the key "x1" and one, "x1!", to "x1!" under the comment's filter. Only the first
  // three (Ann, Bob, Cat) end up in the grid.
  const char* ids[] = {"x/1", "x1", "x:1", "x 1", "x1!"};
  const char* names[] = {"Ann", "Bob", "Cat", "Dan", "Eve"};
  Json angles = Json::array();
  for (int i = 0; i < 5; ++i) {
    // The index in the name keeps the two white files from overwriting each other.
    fs::path file = fixture.dir / "angles" / (std::string(colours[i]) + std::to_string(i) + ".mp4");
    make_video(file, colours[i]);
    angles.push_back(Json{{"id", ids[i]}, {"name", names[i]}, {"video", serve("s/angle" + std::to_string(i), file)}});
  }
  service.script(Json{{"path", "/api/moments/moment-7/angles"}, {"json", Json{{"angles", angles}}}});
  LogWatch log;
  int busy = busy_jobs().load();

  auto made = split_screen_clip_command(app, clip, false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(busy_jobs().load(), busy);
  // A successful command returns JSON text carrying the output path, the game and the moment.
  Json result = *json::parse_text(*made);
  fs::path out = result["path"].get<std::string>();
  EXPECT_EQ(out.filename(), "Foo 2026-03-03 21-05-09 (split-screen).mp4");
  EXPECT_EQ(result["game"], "Foo");
  EXPECT_EQ(result["moment"], "moment-7");
  // Dan, at index 3, is never requested, because only the first three angles are downloaded.
  EXPECT_EQ(service.requests("/s/angle3").size(), 0u) << "only the first three angles are fetched";

  // The 2x2 grid: you, then Ann (red), Bob (green), Cat (blue).
  auto red = colour_at(out, 1440, 370);
  auto green = colour_at(out, 480, 910);
  auto blue = colour_at(out, 1440, 910);
  // The leading channel must exceed 180 and a rival channel must stay under 80. Compression drift
  // passes, but a tile showing another teammate's colour fails. Lime is pure green, 0,255,0.
  EXPECT_GT(red[0], 180);
  EXPECT_LT(red[1], 80);
  EXPECT_GT(green[1], 180);
  EXPECT_LT(green[0], 80);
  EXPECT_GT(blue[2], 180);
  EXPECT_LT(blue[0], 80);
  // Four angles means the clip itself plus the three downloaded teammates.
  EXPECT_NE(log.take().find("(4 angles)"), std::string::npos);
  EXPECT_TRUE(job_folders().empty()) << "the job's downloads are gone";
  // The rendered file carries the source clip's squad tag, so it stays linked to the same moment.
  EXPECT_EQ(fixture.state.clips.with_locked([&](const ClipStore& s) { return clip_squad_tag(s, out); }),
            (SquadTag{"moment-7", std::nullopt}));
}

}  // namespace
}  // namespace zembra::testing
