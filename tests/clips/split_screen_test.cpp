// Split-screen: the readers and argument tables, and real renders with FFmpeg.
#include "clips/split_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "clips/clip_test_env.h"
#include "clips/mp4.h"

namespace zembra::testing {
namespace {

using json::Json;

// Only ASCII letters, digits, '-' and '_' survive, so a name made only of other characters, like
// "é/../!", yields an empty key.
TEST(SplitScreen, angle_keys_and_filter_paths) {
  EXPECT_EQ(angle_key("a/b:c-1_Z"), "abc-1_Z");
  EXPECT_EQ(angle_key("é/../!"), "");
  EXPECT_EQ(angle_key("share-12"), "share-12");

  struct Case {
    const char* path;
    const char* escaped;
  };
  // Once C++ escapes are undone, a colon gains two backslashes, a quote three, and a backslash
  // becomes four. Brackets, commas and semicolons gain one, while spaces pass unchanged.
  const Case cases[] = {
      {"/tmp/x/label-0.txt", "/tmp/x/label-0.txt"},
      {"/a b/c:d", "/a b/c\\\\:d"},
      {"/it's", "/it\\\\\\'s"},
      {"/x\\y", "/x\\\\\\\\y"},
      {"/[a],b;c", "/\\[a\\]\\,b\\;c"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_path(c.path), c.escaped) << c.path;
}

TEST(SplitScreen, alignment_table) {
  struct Case {
    double clip;
    std::optional<double> angle;
    std::optional<double> seek;
    const char* pad;
  };
  // An angle 0.04 s off either way is left alone, but 0.06 s short gets a 0.060 s cloned-frame
  // pad. An angle 2 s longer gets a 2.0 s seek instead, a 2.5 s short one gets a 2.500 s pad, and
  // a missing length changes nothing.
  const Case cases[] = {
      {10.0, 9.96, std::nullopt, ""},
      {10.0, 9.94, std::nullopt, "tpad=start_duration=0.060:start_mode=clone,"},
      {10.0, 12.0, 2.0, ""},
      {10.0, 10.04, std::nullopt, ""},
      {10.0, std::nullopt, std::nullopt, ""},
      {10.0, 7.5, std::nullopt, "tpad=start_duration=2.500:start_mode=clone,"},
  };
  for (const auto& c : cases) {
    auto a = align_angle(c.clip, c.angle);
    EXPECT_EQ(a.pad_prefix, c.pad) << c.clip << " " << c.angle.value_or(-1);
    ASSERT_EQ(a.seek.has_value(), c.seek.has_value());
    if (c.seek) EXPECT_NEAR(*a.seek, *c.seek, 1e-9);
  }
}

TEST(SplitScreen, reading_the_angles) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Angles read either as named objects, ignoring unknown fields, or as positional arrays. Wrong
  // lengths, types, nulls and missing fields each produce their own message.
  const Case cases[] = {
      {R"({"angles":[]})", ""},
      {R"({"angles":[{"id":"a","name":"Ann","video":"https://x/a.mp4","extra":1}]})", ""},
      {R"([[["a","Ann","https://x/a.mp4"]]])", ""},
      {R"([[],1])", "invalid length 2, expected struct Angles with 1 elements"},
      {R"({"angles":[["a","Ann"]]})", "invalid length 2, expected struct Angle with 3 elements"},
      {R"({"angles":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `angles`"},
      {R"({"angles":[{"id":"a","name":"Ann"}]})", "missing field `video`"},
      {R"({"angles":[{"id":1,"name":"Ann","video":"v"}]})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct Angles with 1 elements"},
  };
  for (const auto& c : cases) {
    auto read = read_angles(*json::parse_text(c.json));
    // An empty expected error marks a case that must parse.
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

// Both inputs are fitted into 960x540 and letterboxed, then set to square pixels and 60 fps. The
// 2.5 s shorter angle is padded at its start by cloning its first frame. The two tiles sit side by
// side, and the 1920x540 row is padded to 1080 with 270 black rows above.
TEST(SplitScreen, the_graph_and_arguments_of_one_shorter_angle) {
  SplitPlan plan;
  plan.clip = "/c/Clip.mp4";
  plan.clip_seconds = 10.0;
  plan.angles = {AngleFile{"/w/1-a.mp4", "Ann"}};
  plan.angle_seconds = {7.5};
  plan.label_files = {"/w/label-0.txt", "/w/label-1.txt"};
  plan.keep_all_audio = false;
  plan.encoder_kind = "x264";
  plan.output = "/c/.split-1-0.part";
  EXPECT_EQ(split_screen_graph(plan),
            "[0:v:0]scale=960:540:force_original_aspect_ratio=decrease,pad=960:540:(ow-iw)/2:(oh-ih)/2:black,"
            "setsar=1,fps=60[v0];"
            "[1:v:0]tpad=start_duration=2.500:start_mode=clone,scale=960:540:force_original_aspect_ratio=decrease,"
            "pad=960:540:(ow-iw)/2:(oh-ih)/2:black,setsar=1,fps=60[v1];"
            "[v0][v1]xstack=inputs=2:layout=0_0|960_0,pad=1920:1080:0:270:black,format=yuv420p[out]");
  // A font turns on labels, and the angle, now 2 s longer than the clip, is seeked 2.000 s before
  // its input. `label-1.txt` belongs to the angle (tile 1), and `expansion=none` keeps its text
  // literal.
  plan.font = "/f/b.ttf";
  plan.angle_seconds = {12.0};
  auto args = split_screen_args(plan);
  const std::vector<std::string> head = {"-i", "/c/Clip.mp4", "-ss", "2.000", "-f", "mp4", "-i", "/w/1-a.mp4",
                                         "-filter_complex"};
  ASSERT_GT(args.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  std::string graph = args[head.size()];
  EXPECT_NE(graph.find("fps=60,drawtext=textfile=/w/label-1.txt:expansion=none:fontfile=/f/b.ttf:fontsize=26:"
                       "fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8:x=18:y=18[v1]"),
            std::string::npos)
      << graph;
  // Because `keep_all_audio` is false, only the clip's second audio stream is mapped. `-t` cuts
  // the output to the clip's 10 s, and it is written as MP4 to the `.part` path.
  const std::vector<std::string> tail = {"-map", "[out]", "-map", "0:a:1", "-t", "10.000", "-c:v", "libx264",
                                         "-preset", "veryfast", "-crf", "18", "-c:a", "aac", "-b:a", "160k",
                                         "-movflags", "+faststart", "-f", "mp4", "/c/.split-1-0.part"};
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);

  // Index 1 gives a name without a number, and larger indexes are appended after "split-screen".
  EXPECT_EQ(split_screen_file_name("Clip 2026-01-02 10-00-00", 1), "Clip 2026-01-02 10-00-00 (split-screen).mp4");
  EXPECT_EQ(split_screen_file_name("Clip 2026-01-02 10-00-00", 3), "Clip 2026-01-02 10-00-00 (split-screen 3).mp4");
}

// ---- Renders ----

// One frame of `video` at `at` seconds, cropped, as 8-bit grey (or RGB) bytes.
std::string frame_bytes(const fs::path& video, double at, const std::string& crop, const std::string& format = "gray") {
  // The seek comes before `-i`, so ffmpeg seeks the input. A failed run returns an empty string,
  // whose `max_byte` is 0.
  auto out = proc::run({.program = "ffmpeg",
                        .args = {"-hide_banner", "-loglevel", "error", "-ss", std::to_string(at), "-i",
                                 video.string(), "-frames:v", "1", "-vf", "crop=" + crop + ",format=" + format,
                                 "-f", "rawvideo", "-"}},
                       std::chrono::seconds(60));
  EXPECT_TRUE(out && out->status.success());
  return out ? out->out : "";
}

std::pair<int, int> video_size(const fs::path& video) {
  std::string text = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height", "-of", "csv=p=0", video.string()});
  int w = 0, h = 0;
  // If ffprobe prints nothing parseable, both sizes stay 0 and the size check fails.
  std::sscanf(text.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// Returns 0 for empty input.
unsigned char max_byte(const std::string& bytes) {
  unsigned char m = 0;
  for (unsigned char c : bytes) m = std::max(m, c);
  return m;
}

class SplitRender : public ::testing::Test {
 protected:
  SplitRender() {
    fs::create_directories(work);
    // The clip is 1 s long, and every render must come out at that length.
    make_clip(clip, 1.0);  // short: every render encodes 1080p at 60 fps
  }
  fs::path render(const std::vector<AngleFile>& angles) {
    auto made = render_split_screen(clip, angles, "x264", true, work);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made.value_or("");
  }
  TempDir dir;
  fs::path clip = dir / "clips" / "Clip 2026-01-02 10-00-00.mp4";
  // The name holds a quote, brackets, a comma, a semicolon, a colon and a backslash, so the
  // escaping in the filter graph is exercised by a real render.
  fs::path work = dir / "it's [a], b; c:d\\e";  // every character the filter graph reads
};

TEST_F(SplitRender, two_three_and_four_tiles_fill_1920x1080_for_the_clips_length) {
  std::vector<AngleFile> angles;
  // The angles are shorter than, longer than and equal to the 1 s clip, so the pad, seek and
  // untouched cases all render.
  const double lengths[] = {0.7, 1.3, 1.0};
  for (int i = 0; i < 3; ++i) {
    fs::path angle = dir / "angles" / ("a" + std::to_string(i) + ".mp4");
    make_clip(angle, lengths[i]);
    angles.push_back(AngleFile{angle, "Player " + std::to_string(i + 1)});
  }
  // n angles plus the clip make n+1 tiles.
  for (std::size_t n = 1; n <= 3; ++n) {
    fs::path made = render(std::vector<AngleFile>(angles.begin(), angles.begin() + n));
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.filename(), n == 1 ? "Clip 2026-01-02 10-00-00 (split-screen).mp4"
                                      : "Clip 2026-01-02 10-00-00 (split-screen " + std::to_string(n) + ").mp4");
    EXPECT_EQ(video_size(made), (std::pair<int, int>{1920, 1080})) << n + 1 << " tiles";
    EXPECT_NEAR(mp4_duration(made).value_or(0), 1.0, 0.05) << n + 1 << " tiles";
    if (n == 1) {
      // With two tiles, the 540-row band at y=270 carries the picture and the bands above and
      // below stay black (≤20).
      EXPECT_LE(max_byte(frame_bytes(made, 0.5, "1920:270:0:0")), 20) << "rows 0-269 are black";
      EXPECT_LE(max_byte(frame_bytes(made, 0.5, "1920:270:0:810")), 20) << "and so are the bottom rows";
      EXPECT_GT(max_byte(frame_bytes(made, 0.5, "1920:540:0:270")), 100) << "the tiles are not";
    }
    if (n == 2) {
      // With three tiles, the lone bottom tile is centred, so the first 480 columns of the bottom
      // half stay black.
      EXPECT_LE(max_byte(frame_bytes(made, 0.5, "480:540:0:540")), 20) << "black beside the third tile";
    }
  }
  // After all renders the work directory must be empty and no `.part` file may remain beside the
  // clip.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << "the label files are deleted";
  for (const auto& e : fs::directory_iterator(clip.parent_path())) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

TEST_F(SplitRender, labels_are_drawn_as_written) {
  if (!label_font()) GTEST_SKIP() << "no font for labels on this machine";
  // A still picture: anything that changes in the label's box comes from the label.
  fs::path angle = dir / "still.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x180:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-f", "mp4", angle.string()});
  // The label mixes ffmpeg expansion sequences, quotes and backslashes, and it must still be drawn
  // character for character.
  fs::path made = render({AngleFile{angle, "%{pts} 'q' \"d\" \\n \\ %{n}"}});
  ASSERT_FALSE(made.empty());
  // The tile of the angle starts at 960,270; its label box at 978,288.
  std::string early = frame_bytes(made, 0.1, "900:60:960:270");
  std::string late = frame_bytes(made, 0.8, "900:60:960:270");
  ASSERT_EQ(early.size(), late.size());
  EXPECT_GT(max_byte(early), 200) << "the label is drawn";
  // Counts pixels that change by more than 60 between 0.1 s and 0.8 s. On a still picture only a
  // label that tracks time would change.
  int differing = 0;
  for (std::size_t i = 0; i < early.size(); ++i) {
    differing += std::abs(static_cast<int>(static_cast<unsigned char>(early[i])) -
                          static_cast<int>(static_cast<unsigned char>(late[i]))) > 60;
  }
  EXPECT_LT(differing, 20) << "a label expanded with the frame's time would change";

  // The literal text is wider than what %{pts} would have become ("0.100000"): its white reaches past 250 px.
  int rightmost = 0;
  for (std::size_t i = 0; i < early.size(); ++i) {
    // `i % 900` is the column within the 900-pixel-wide crop.
    if (static_cast<unsigned char>(early[i]) > 200) rightmost = std::max(rightmost, static_cast<int>(i % 900));
  }
  EXPECT_GT(rightmost, 250);
}

TEST_F(SplitRender, a_clip_without_a_length_fails) {
  fs::path broken = dir / "clips" / "broken.mp4";
  std::ofstream(broken) << "not a video";
  // A file that is not a video fails before any render, with the length message.
  auto made = render_split_screen(broken, {AngleFile{clip, "Ann"}}, "x264", true, work);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Couldn't read your clip's length");
}

}  // namespace
}  // namespace zembra::testing
