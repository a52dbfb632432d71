/*
 * Checks full-screen screenshots: reading a frame size from a PNG header, choosing the stored size
 * from the frame and the monitor mode, naming the file, and then taking real shots with
 * take_screenshot on a private X display, checking the files, log lines and notifications left
 * behind. Each live test builds a ShotRun, which points the output folder into a temporary
 * directory and turns the save popup off, so results arrive as desktop notifications.
 * set_application_in_front writes the process-wide foreground-app cache that the file name comes
 * from, so each live test sets it before shooting. Tests skip when Xvfb cannot start.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "capture/capture_test_env.h"
#include "common/time.h"
#include "fakes/private_display.h"
#include "fakes/temp_dir.h"
#include "games/game_tracker.h"
#include "screen/overlay.h"
#include "screen/screenshot.h"
#include "screen/screenshot_file.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvRestore;
using testing::LogWatch;
using testing::PrivateDisplay;
using testing::TempDir;

// Builds the first 24 bytes of a PNG: the 8-byte signature, the IHDR chunk's length (13) and type,
// then width and height. Nothing follows them, which is as far as png_size is fed in these tests.
std::string png_head(std::uint32_t w, std::uint32_t h) {
  std::string head = "\x89PNG\r\n\x1a\n";
  head += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h}) {
    // Shifts of 24, 16, 8 and 0 write each side big-endian, high byte first; 1920 (0x780) becomes
    // 00 00 07 80.
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return head;
}

TEST(Screenshot, reads_the_frame_size_from_the_png_header) {
  EXPECT_EQ(png_size(png_head(1920, 1080)), (FrameSize{1920, 1080}));
  // 70000 needs more than 16 bits, so all four bytes of the width must be read.
  EXPECT_EQ(png_size(png_head(70000, 3)), (FrameSize{70000, 3}));
  // Cutting to 23 bytes drops the height's last byte, and that must give no size rather than a
  // partial one.
  EXPECT_EQ(png_size(png_head(1920, 1080).substr(0, 23)), std::nullopt);
  std::string not_png = png_head(1920, 1080);
  // A broken signature is refused even though both sizes are intact.
  not_png[1] = 'J';
  EXPECT_EQ(png_size(not_png), std::nullopt);
}

TEST(Screenshot, keeps_the_panel_shape_and_even_sides) {
  struct Case {
    std::string_view what;
    FrameSize frame;
    std::optional<MonitorMode> mode;
    FrameSize stored;
  };
  // Worked cases: 1440x1080 on a 1920x1080 mode is widened to the panel's 16:9. An upright
  // 1080x1440 against a mode taken upright (1080x1920) keeps height 1440 and gets width
  // 1440*1080/1920 = 810. 1366/768 = 1.7786 is close enough to 1920/1080 = 1.7778 to stay
  // unchanged. Odd sides are rounded down to even; for 5x1 the height becomes 0 and the expected
  // size is 0x0.
  const Case cases[] = {
      {"stretched 4:3 on a 16:9 panel", {1440, 1080}, MonitorMode{1920, 1080}, {1920, 1080}},
      {"same shape, smaller", {2560, 1440}, MonitorMode{3840, 2160}, {2560, 1440}},
      {"odd sides, no mode found", {1365, 767}, std::nullopt, {1364, 766}},
      {"odd sides, the panel's own size", {1365, 767}, MonitorMode{1365, 767}, {1364, 766}},
      {"a turned display", {1080, 1920}, MonitorMode{1920, 1080, false, true}, {1080, 1920}},
      {"an upright frame, the mode taken upright", {1080, 1920}, MonitorMode{1920, 1080}, {1080, 1920}},
      {"a stretched upright frame", {1080, 1440}, MonitorMode{1920, 1080}, {810, 1440}},
      {"within 2 percent", {1366, 768}, MonitorMode{1920, 1080}, {1366, 768}},
      {"a mode without size", {1440, 1080}, MonitorMode{0, 0}, {1440, 1080}},
      {"one pixel high", {5, 1}, std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_size(c.frame, c.mode), c.stored) << c.what;
}

TEST(Screenshot, is_named_after_the_application_when_asked) {
  Settings settings;
  settings.output_dir = "/clips";
  // A fixed instant, formatted with the same local-time call the code under test is expected to
  // use, keeps the expected names independent of the machine's time zone.
  auto when = std::chrono::system_clock::from_time_t(1769893449);
  std::string time = timefmt::local(when, "%Y-%m-%d %H-%M-%S");
  EXPECT_EQ(screenshot_path(settings, "Foo Bar", when), fs::path("/clips/Screenshots/Foo Bar " + time + ".png"));
  EXPECT_EQ(screenshot_path(settings, std::nullopt, when), fs::path("/clips/Screenshots/Screenshot " + time + ".png"));
  // With naming by application off, a known application still gives the generic "Screenshot" name.
  settings.name_by_game = false;
  EXPECT_EQ(screenshot_path(settings, "Foo Bar", when), fs::path("/clips/Screenshots/Screenshot " + time + ".png"));
}

// ---- On a screen of its own ----

struct ShotRun {
  // Temporary root for the output folder; the ffmpeg failure case below also uses it as an empty
  // PATH.
  TempDir clips;
  testing::TestApp t;
  fs::path folder;

  // The subfolder name lets a test put awkward characters, such as percent signs, into the output
  // path.
  explicit ShotRun(std::string_view clips_subfolder = "clips") {
    Settings s = testing::light_settings(true);
    s.output_dir = clips / std::string(clips_subfolder);
    s.clip_sound = "off";
    s.save_popup = false;  // a notification names the file
    t.state.settings.set(s);
    // Where the shots are expected: a "Screenshots" folder inside the output folder.
    folder = s.output_dir / "Screenshots";
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload leaves the list empty when the folder was never made, instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

// Reads the 24 bytes png_size needs into a zero-filled buffer.
std::optional<FrameSize> size_of(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  return png_size(head);
}

void set_application_in_front(std::optional<std::string> name) {
  // The entry is stamped with the current steady-clock time.
  if (name) last_foreground_app().set(CacheEntry{*name, std::chrono::steady_clock::now()});
  else last_foreground_app().set(std::nullopt);
}

TEST(Screenshot, of_an_odd_sized_screen_is_stored_with_even_sides_and_no_temporary_file) {
  // An odd-sized screen, so the stored picture must be 1364x766, as in the size cases above.
  auto display = PrivateDisplay::start(1365, 767);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  set_application_in_front(std::nullopt);
  ShotRun run;
  LogWatch log;
  ASSERT_TRUE(take_screenshot(run.t.app)) << log.text();
  auto files = run.files();
  // Exactly one file also shows that no temporary file was left beside the picture.
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Screenshot \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)"))) << files[0];
  EXPECT_EQ(size_of(run.folder / files[0]), (FrameSize{1364, 766}));
  EXPECT_TRUE(log.contains("[screenshot] saved " + (run.folder / files[0]).string())) << log.text();
  auto notes = run.t.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  // With the popup off, the notification carries the bare file name as its body.
  EXPECT_EQ(notes[0], (std::pair<std::string, std::string>{"Screenshot saved", files[0]}));
}

TEST(Screenshot, with_percent_signs_in_the_title_and_folder_is_an_ordinary_file) {
  auto display = PrivateDisplay::start(1365, 767);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  // Percent signs in both the title and the folder must end up literally in the name, not be read
  // as format codes.
  set_application_in_front("Foo %d");
  ShotRun run("100%d clips %s");
  LogWatch log;
  ASSERT_TRUE(take_screenshot(run.t.app)) << log.text();
  auto files = run.files();
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Foo %d \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)"))) << files[0];
  EXPECT_EQ(size_of(run.folder / files[0]), (FrameSize{1364, 766}));
  // The foreground-app cache is shared by the whole process, so the title is cleared for the tests
  // that follow.
  set_application_in_front(std::nullopt);
}

TEST(Screenshot, of_an_even_screen_is_moved_into_place_unchanged) {
  auto display = PrivateDisplay::start(640, 360);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  set_application_in_front(std::nullopt);
  ShotRun run;
  // Two at once: within one second the later one takes the next free name instead of replacing the first.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(take_screenshot(run.t.app));
  ASSERT_TRUE(take_screenshot(run.t.app));
  auto files = run.files();
  // Directory order is unspecified; sorting puts the plain name before its " (2)" twin.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  for (const auto& f : files) EXPECT_EQ(size_of(run.folder / f), (FrameSize{640, 360})) << f;
  std::string first = timefmt::local(now, "Screenshot %Y-%m-%d %H-%M-%S");
  // Only checked when both shots fell in the second read above; if a second boundary was crossed
  // in between, the names differ for that reason alone.
  if (files[0] == first + ".png" && files[1].starts_with(first)) EXPECT_EQ(files[1], first + " (2).png");
}

TEST(Screenshot, that_fails_says_so_and_leaves_nothing) {
  auto display = PrivateDisplay::start(640, 360);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  set_application_in_front(std::nullopt);
  struct Case {
    std::string_view what;
    std::uint32_t monitor;
    bool without_ffmpeg;
    std::string error;
  };
  const Case cases[] = {
      {"a monitor that is not there", 3, false, "Couldn't capture the screen"},
      {"no FFmpeg", 0, true, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    ShotRun run;
    run.t.state.settings.with_locked([&](Settings& s) { s.monitor = c.monitor; });
    // Puts PATH back at the end of each iteration, so the first case is not run without FFmpeg.
    EnvRestore path("PATH");
    if (c.without_ffmpeg) ::setenv("PATH", run.clips.path().c_str(), 1);
    LogWatch log;
    auto result = take_screenshot(run.t.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(log.contains("[screenshot] failed: " + c.error)) << log.text();
    // A failed shot leaves no picture and no temporary file.
    EXPECT_EQ(run.files(), std::vector<std::string>{});
    auto notes = run.t.desktop.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (std::pair<std::string, std::string>{"Couldn't take the screenshot", c.error}));
  }
}

// Where the popup policy chooses the toast, a failed screenshot is told there alone: not in a desktop
// notification too.
TEST(Screenshot, that_fails_is_told_once_in_the_toast_where_the_toast_is_chosen) {
  set_application_in_front(std::nullopt);
  ShotRun run;
  run.t.state.settings.with_locked([](Settings& s) { s.save_popup = true; });
  // No display: nothing to grab, and the toast is drawn nowhere (and says so in the log), not on the screen other
  // tests share.
  EnvRestore display("DISPLAY");
  ::unsetenv("DISPLAY");
  LogWatch log;
  // The overlay generation counter, read before and after, shows how many toasts were raised.
  const auto toasts = overlay_generation().load();
  ASSERT_FALSE(take_screenshot(run.t.app));
  EXPECT_EQ(overlay_generation().load(), toasts + 1) << "one toast";
  EXPECT_EQ(run.t.desktop.notifications().size(), 0u) << "and no desktop notification beside it";
  // The overlay's log line may come after take_screenshot returns, so the test waits up to 30
  // seconds for it.
  EXPECT_TRUE(testing::wait_until([&] { return log.contains("[overlay]"); }, 30s)) << log.text();
}

}  // namespace
}  // namespace zembra
