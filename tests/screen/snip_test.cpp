/*
 * Checks area screenshots ("snips"): the BMP header of the grabbed image, choosing the monitor
 * under the pointer, converting X pixel layouts to opaque blue-green-red, the live grab and its
 * window through the desktop fake, and snip_finish, which saves, uploads or copies the PNG the
 * page sends back. The grab and the window live in state shared between calls (current_snip_info,
 * current_snip_image, snip_image), so SnipLive closes the snip after each test. The order the
 * tests require: read the screen, make the window, then publish the facts and send "snip-start".
 * The finish tests check the notifications, that busy_jobs returns to zero, and which sounds were
 * cached.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_test_env.h"
#include "common/files.h"
#include "core/busy_jobs.h"
#include "fakes/app_fixture.h"
#include "platform/screen_grab.h"
#include "screen/overlay.h"
#include "screen/snip.h"
#include "screen/snip_finish.h"
#include "screen/sound.h"
#include "x_test_window.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// Reads a little-endian 32-bit value. Only the top byte is cast first: shifting it by 24 as an int
// could overflow, while the lower bytes fit.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(SnipBmp, headers_hold_the_sizes_in_64_bits_and_a_negative_height) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t size;
  };
  // Sizes are the 54-byte header plus 4 bytes a pixel: 1x1 gives 58, and 1920x1080 gives 54 +
  // 8,294,400. With 4 bytes a pixel no row needs padding, so 7x3 adds exactly 21*4 = 84.
  const Case cases[] = {
      {1, 1, 58}, {1920, 1080, 54 + 8'294'400}, {3840, 2160, 54 + 33'177'600}, {5760, 1080, 54 + 24'883'200},
      {7, 3, 54 + 84},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(snip_bmp_size(c.width, c.height), c.size);
    std::array<std::uint8_t, 54> h{};
    // Filling with 0xAA first shows any byte the writer leaves untouched.
    h.fill(0xAA);
    write_snip_bmp_header(h, c.width, c.height);
    EXPECT_EQ(h[0], 'B');
    EXPECT_EQ(h[1], 'M');
    EXPECT_EQ(u32_at(h, 2), c.size);
    EXPECT_EQ(u32_at(h, 6), 0u);
    // 54 = 14-byte file header + 40-byte info header: the pixels start right after both.
    EXPECT_EQ(u32_at(h, 10), 54u);
    EXPECT_EQ(u32_at(h, 14), 40u);
    EXPECT_EQ(u32_at(h, 18), c.width);
    // A negative height marks a top-down BMP, so the first row stored is the top of the screen.
    EXPECT_EQ(static_cast<std::int32_t>(u32_at(h, 22)), -static_cast<std::int32_t>(c.height));
    EXPECT_EQ(h[26] | (h[27] << 8), 1);
    EXPECT_EQ(h[28] | (h[29] << 8), 32);
    // The BITMAPINFOHEADER fields from compression onwards (no compression, image size,
    // resolution, colour counts) must all be zero.
    for (std::size_t i = 30; i < 54; ++i) EXPECT_EQ(h[i], 0) << "byte " << i;
  }
}

TEST(SnipMonitor, the_monitor_under_the_pointer_else_the_nearest) {
  // Three monitors side by side, the left one left of the primary.
  const std::vector<display::MonitorRect> monitors = {
      {"left", -1920, 0, 1920, 1080, false}, {"main", 0, 0, 2560, 1440, true}, {"right", 2560, 200, 1280, 1024, false}};
  struct Case {
    display::Point pointer;
    display::Rect expected;
  };
  // Worked cases: (-5,500) lies in the left monitor; (2559,1439) is main's last pixel, while
  // (2560,300) is already the right monitor's first column. (3000,100) is above the right monitor,
  // which starts at y=200, and (-1000,1300) is below the left one; these are in no monitor and get
  // the monitor the expectations call nearest.
  const Case cases[] = {
      {{-5, 500}, {-1920, 0, 1920, 1080}},  {{0, 0}, {0, 0, 2560, 1440}},          {{2559, 1439}, {0, 0, 2560, 1440}},
      {{2560, 300}, {2560, 200, 1280, 1024}}, {{3000, 100}, {2560, 200, 1280, 1024}}, {{-1000, 1300}, {-1920, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pointer.x << "," << c.pointer.y);
    EXPECT_EQ(monitor_under(c.pointer, monitors), c.expected);
  }
  // With no monitors at all there is nothing to choose.
  EXPECT_EQ(monitor_under({0, 0}, {}), std::nullopt);
}

TEST(SnipPixels, other_layouts_are_converted_to_blue_green_red_and_opaque) {
  // Two pixels each: 16-bit 5-6-5, 24-bit, and 32-bit with the bytes in the other order.
  struct Case {
    display::PixelFormat format;
    std::vector<std::uint8_t> source;
    std::vector<std::uint8_t> expected;
  };
  // Worked cases: 565 bytes 00 f8 are 0xf800, pure red, giving 0,0,255,255; 1f 00 are 0x001f, pure
  // blue. The big-endian 32-bit bytes 0,9,8,7 read as 0x00090807: red 9, green 8, blue 7, stored
  // as 7,8,9. Alpha comes out 255 even where the source byte is 0.
  const Case cases[] = {
      {{16, false, 0xf800, 0x07e0, 0x001f}, {0x00, 0xf8, 0x1f, 0x00}, {0, 0, 255, 255, 255, 0, 0, 255}},
      {{24, false, 0xff0000, 0xff00, 0xff}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {{32, true, 0xff0000, 0xff00, 0xff}, {0, 9, 8, 7, 0, 3, 2, 1}, {7, 8, 9, 255, 1, 2, 3, 255}},
      {{32, false, 0xff0000, 0xff00, 0xff}, {7, 8, 9, 0, 1, 2, 3, 0}, {7, 8, 9, 255, 1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.bits_per_pixel);
    std::vector<std::uint8_t> out(8, 0);
    ASSERT_TRUE(display::convert_pixels(c.format, c.source, c.source.size(), 2, 1, out));
    EXPECT_EQ(out, c.expected);
  }
  std::vector<std::uint8_t> out(8);
  // An 8-bit layout is refused.
  EXPECT_FALSE(display::convert_pixels({8, false, 0, 0, 0}, std::vector<std::uint8_t>(2), 2, 2, 1, out));
  // Only 4 bytes given for a row of two 32-bit pixels, so the conversion is refused rather than
  // reading past them.
  EXPECT_FALSE(display::convert_pixels({32, false, 0xff0000, 0xff00, 0xff}, std::vector<std::uint8_t>(4), 4, 2, 1, out));
}

// Told by notification, whichever program runs: no popup and no game.
AppFixture& quiet(AppFixture& fx) {
  fx.state.settings.with_locked([](Settings& s) { s.save_popup = false; });
  return fx;
}

class SnipLive : public ::testing::Test {
 protected:
  // GTEST_SKIP here still lets TearDown run.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }
  // Frees the shared grab and window so the next test starts with no open snip.
  void TearDown() override { close_snip(fx.app); }
  AppFixture fx;
};

// A pattern no plain screen shows: every pixel differs from its neighbours.
std::uint32_t pattern(int x, int y) {
  // Red from x*7, green from y*13, blue from x+y, each mod 256; pattern(1,2) is 0x071A03.
  return (static_cast<std::uint32_t>(x * 7 % 256) << 16) | (static_cast<std::uint32_t>(y * 13 % 256) << 8) |
         static_cast<std::uint32_t>((x + y) % 256);
}

TEST_F(SnipLive, grabs_the_whole_screen_pixel_exact_and_opens_the_window_over_it) {
  // A 64x48 window at (40,30) painted with the pattern, so exact pixels can be found in the grab.
  testing::XTestWindow window(40, 30, 64, 48, pattern);
  ASSERT_TRUE(window.ok());
  auto screen = display::pointer_on_screen();
  ASSERT_TRUE(screen);

  capture_snip(fx.app);
  auto info = current_snip_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, screen->screen.width);
  EXPECT_EQ(info->height, screen->screen.height);
  EXPECT_EQ(info->origin, (display::Point{0, 0}));
  // No token is set in this fixture, so upload is not offered (compare the closing test, which
  // sets one).
  EXPECT_FALSE(info->can_upload);
  json::Json reply = snip_info_json(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // The reply's keys must come in this order as well as with these names.
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "game", "can_upload", "focus"}));
  EXPECT_EQ(reply["focus"], json::Json::parse(fmt::format("[{},{},{},{}]", info->focus.x, info->focus.y,
                                                          info->focus.width, info->focus.height)));
  auto windows = fx.desktop.windows();
  ASSERT_TRUE(windows.contains("snip"));
  EXPECT_EQ(windows["snip"].area, (display::Rect{0, 0, info->width, info->height}));
  // The window is made over the whole grab but stays hidden until snip_show.
  EXPECT_FALSE(windows["snip"].shown);

  auto image = snip_image();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), snip_bmp_size(info->width, info->height));
  // Skips the 54-byte header; with top-down rows, row y of the screen starts at y*stride.
  const auto* px = reinterpret_cast<const std::uint8_t*>(image->data()) + 54;
  const std::size_t stride = static_cast<std::size_t>(info->width) * 4;
  for (std::size_t i = 3; i < image->size() - 54; i += 4) ASSERT_EQ(px[i], 255) << "alpha at " << i;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint8_t* p = px + stride * static_cast<std::size_t>(30 + y) + 4 * static_cast<std::size_t>(40 + x);
      // Bytes are stored blue, green, red; they are rebuilt as 0xRRGGBB to compare with pattern.
      std::uint32_t got = (static_cast<std::uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
      ASSERT_EQ(got, pattern(x, y)) << "at " << x << "," << y;
    }
  }
}

TEST_F(SnipLive, a_second_key_press_only_brings_the_window_forward) {
  capture_snip(fx.app);
  auto first = current_snip_image();
  ASSERT_TRUE(first);
  capture_snip(fx.app);
  // The same image pointer shows the screen was not grabbed again.
  EXPECT_EQ(current_snip_image(), first) << "the grab was repeated";
  // The second press only focused the existing window, once.
  EXPECT_EQ(fx.desktop.windows()["snip"].focused, 1);

  snip_show(fx.app);
  EXPECT_TRUE(fx.desktop.windows()["snip"].shown);
}

TEST_F(SnipLive, closing_forgets_the_grab_and_the_window) {
  // Logged in at the grab: the page offers the upload.
  fx.state.token.set("token");
  capture_snip(fx.app);
  ASSERT_TRUE(current_snip_info());
  EXPECT_TRUE(current_snip_info()->can_upload);
  close_snip(fx.app);
  // After closing, fetching the image fails with this text, and the facts are JSON null.
  EXPECT_EQ(snip_image().error(), "no screenshot");
  EXPECT_TRUE(snip_info_json(current_snip_info()).is_null());
  EXPECT_FALSE(fx.desktop.windows().contains("snip"));
  snip_show(fx.app);  // no window: nothing happens
  EXPECT_TRUE(fx.desktop.windows().empty());
}

TEST_F(SnipLive, a_window_that_cannot_be_built_is_told_and_the_next_press_grabs_again) {
  // The desktop fake refuses the next window with this message.
  fx.desktop.refuse_next_window = "the window could not be made";
  capture_snip(fx.app);
  auto notes = fx.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], (std::pair<std::string, std::string>{"Couldn't take the screenshot", "the window could not be made"}));
  // A refused window must leave no facts and no image behind; otherwise the next press would only
  // try to bring a missing window forward.
  EXPECT_FALSE(current_snip_info()) << "an area screenshot is open without a window";
  EXPECT_FALSE(current_snip_image());
  // The next key press grabs anew and opens the window.
  capture_snip(fx.app);
  EXPECT_TRUE(fx.desktop.windows().contains("snip"));
  EXPECT_TRUE(current_snip_info());
  EXPECT_TRUE(current_snip_image());
}

// The screen is read before the window is made, so the picture is the moment of the key press however long the
// window takes. The facts come once the window is there (a prepared page that finds them starts at once), and
// then "snip-start".
TEST_F(SnipLive, the_window_opens_on_a_finished_grab_and_its_page_is_told) {
  bool grabbed_first = false;
  bool facts_later = false;
  // Runs while the window is being made, recording what the shared state holds at that moment.
  fx.desktop.on_snip_window = [&] {
    grabbed_first = current_snip_image() != nullptr;
    facts_later = !current_snip_info();
  };
  capture_snip(fx.app);
  EXPECT_TRUE(grabbed_first);
  EXPECT_TRUE(facts_later);
  EXPECT_TRUE(current_snip_info());
  auto events = fx.desktop.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "snip-start");

  // The first window is made on demand; closing it leaves one prepared for the next area
  // screenshot.
  EXPECT_EQ(fx.desktop.prepared_snip_windows(), 0) << "nothing is prepared before the first area screenshot";
  close_snip(fx.app);
  EXPECT_EQ(fx.desktop.prepared_snip_windows(), 1);
}

TEST(SnipFinish, the_action_is_save_or_upload_exactly_and_copy_otherwise) {
  struct Case {
    std::optional<std::string> header;
    SnipAction action;
  };
  // Only the exact lowercase "save" and "upload" pick those actions; a capital letter, a trailing
  // space, an empty or missing header, an embedded newline or non-ASCII text all fall back to
  // copying.
  const Case cases[] = {
      {"save", SnipAction::Save},  {"upload", SnipAction::Upload}, {"copy", SnipAction::Copy},
      {"Save", SnipAction::Copy},  {"save ", SnipAction::Copy},    {"", SnipAction::Copy},
      {std::nullopt, SnipAction::Copy}, {std::string("sa\nve"), SnipAction::Copy}, {"\xc3\xa9", SnipAction::Copy},
  };
  for (const auto& c : cases) EXPECT_EQ(snip_action(c.header), c.action) << (c.header ? *c.header : "(none)");
}

TEST(SnipFinish, saving_writes_the_bytes_unchanged_and_never_over_another_screenshot) {
  AppFixture fx;
  quiet(fx);
  const std::string png = "\x89PNG\r\n\x1a\n-not-really-a-png-but-kept-as-sent";
  // Three saves in quick succession, likely within one second, so each must get a name of its own.
  snip_finish(fx.app, png, SnipAction::Save);
  snip_finish(fx.app, png + "2", SnipAction::Save);
  snip_finish(fx.app, png + "3", SnipAction::Save);
  // No job is still counted as busy once the calls have returned.
  EXPECT_EQ(busy_jobs().load(), 0);

  fs::path folder = fx.dir.path() / "clips" / "Screenshots";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  // Three files: none replaced another, and no temporary file is left.
  ASSERT_EQ(files.size(), 3u) << "a screenshot was replaced or a temporary file left";
  std::set<std::string> contents;
  for (const auto& f : files) {
    EXPECT_TRUE(f.filename().string().starts_with("Screenshot ")) << f;
    EXPECT_EQ(f.extension(), ".png");
    contents.insert(*files::read_file(f));
  }
  EXPECT_EQ(contents, (std::set<std::string>{png, png + "2", png + "3"}));

  // The notice says where: the file's name and its folder.
  auto notes = fx.desktop.notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].first, "Screenshot saved");
  // The last " in " splits name from folder, since a name may itself contain " in ".
  auto in = notes[0].second.rfind(" in ");
  ASSERT_NE(in, std::string::npos) << notes[0].second;
  EXPECT_TRUE(fs::exists(folder / notes[0].second.substr(0, in))) << notes[0].second;
  // The folder text is derived from saved_in on a dummy name by dropping its "x.png in " prefix.
  const std::string folder_told = saved_in(folder / "x.png").substr(std::string_view("x.png in ").size());
  EXPECT_EQ(notes[0].second.substr(in + 4), folder_told) << notes[0].second;
}

TEST(SnipFinish, a_failed_upload_keeps_the_picture_in_the_screenshots_folder_and_says_where) {
  AppFixture fx;
  quiet(fx);
  const std::string png = "\x89PNG\r\n\x1a\n-drawn-on";
  snip_finish(fx.app, png, SnipAction::Upload);  // logged out: the upload fails before anything is sent
  EXPECT_EQ(busy_jobs().load(), 0);

  fs::path folder = fx.dir.path() / "clips" / "Screenshots";
  std::vector<fs::path> files;
  // The folder exists only if the picture was kept; the guard turns its absence into a count
  // failure instead of an exception.
  if (fs::exists(folder)) {
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(*files::read_file(files[0]), png);
  auto notes = fx.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Screenshot failed");
  // The notice gives both the reason and where the picture was kept.
  EXPECT_EQ(notes[0].second, "Log in under Account first. Saved as " + saved_in(files[0]));
}

// Where the popup policy chooses the toast, a failure is told there alone: not in a desktop notification too.
TEST(SnipFinish, a_failure_is_told_once_in_the_toast_where_the_toast_is_chosen) {
  AppFixture fx;
  fx.state.settings.with_locked([](Settings& s) {
    s.save_popup = true;
    s.clip_sound = "off";
  });
  // No display: the toast is drawn nowhere (and says so in the log), not on the screen other tests share.
  testing::EnvRestore display("DISPLAY");
  ::unsetenv("DISPLAY");
  testing::LogWatch log;
  const auto toasts = overlay_generation().load();
  snip_finish(fx.app, "\x89PNG\r\n\x1a\n-drawn-on", SnipAction::Upload);  // logged out: the upload fails
  EXPECT_EQ(overlay_generation().load(), toasts + 1) << "one toast";
  EXPECT_EQ(fx.desktop.notifications().size(), 0u) << "and no desktop notification beside it";
  EXPECT_TRUE(testing::wait_until([&] { return log.contains("[overlay]"); }, std::chrono::seconds(30))) << log.text();
}

TEST(SnipFinish, the_saved_screenshot_is_told_by_name_and_folder_the_home_folder_short) {
  const char* old_home = std::getenv("HOME");
  std::string kept = old_home ? old_home : "";
  ::setenv("HOME", "/home/ace/", 1);
  struct Case {
    const char* file;
    const char* told;
  } cases[] = {
      {"/home/ace/Videos/Zembra!/Screenshots/Shot 1.png", "Shot 1.png in ~/Videos/Zembra!/Screenshots"},
      {"/home/ace/Shot 2.png", "Shot 2.png in ~"},
      {"/home/acer/Shot 3.png", "Shot 3.png in /home/acer"},
      {"/srv/shots/Shot 4.png", "Shot 4.png in /srv/shots"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_in(c.file), c.told) << c.file;
  // HOME is restored, or removed again if it was unset.
  if (old_home) ::setenv("HOME", kept.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(SnipFinish, a_failed_action_is_told_and_logged_without_a_sound) {
  AppFixture fx;
  quiet(fx);
  // A volume no other test plays at, so that any sound made here is told apart by its cache key.
  constexpr float kVolume = 0.37f;
  fx.state.settings.with_locked([&](Settings& s) {
    s.clip_sound = "chime";
    s.clip_sound_volume = kVolume;
  });
  // The clips folder is a file, so the screenshots folder cannot be made.
  fs::create_directories(fx.dir.path());
  // A file called "clips" blocks making the Screenshots folder inside it.
  std::ofstream(fx.dir.path() / "clips") << "x";
  snip_finish(fx.app, "png", SnipAction::Save);
  snip_finish(fx.app, "png", SnipAction::Upload);
  // Bytes that are not a PNG make the copy fail.
  snip_finish(fx.app, "not a png", SnipAction::Copy);
  auto notes = fx.desktop.notifications();
  ASSERT_EQ(notes.size(), 3u);
  for (const auto& n : notes) EXPECT_EQ(n.first, "Screenshot failed");
  EXPECT_NE(notes[0].second.find("os error"), std::string::npos) << notes[0].second;
  // The failed upload tried to keep the picture in the same folder, and says that failed too.
  EXPECT_TRUE(notes[1].second.starts_with("Log in under Account first. The screenshot could not be saved either: "))
      << notes[1].second;
  EXPECT_NE(notes[1].second.find("os error"), std::string::npos) << notes[1].second;
  EXPECT_FALSE(notes[2].second.empty());
  EXPECT_EQ(busy_jobs().load(), 0);

  // A sound is made on a thread of its own, which a sound started now follows: once that one is ready, neither the
  // clip sound nor the failure sound of these settings was ever made.
  play_clip_sound("pop", "", 0.41f);
  // Polls every 50 ms, up to 10 seconds in all, for the marker sound to be cached.
  for (int i = 0; i < 200 && !sound_cached(clip_sound_key("pop", "", 0.41f)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sound_cached(clip_sound_key("pop", "", 0.41f)));
  // The clip sound at the unique volume 0.37 must never have been cached.
  EXPECT_FALSE(sound_cached(clip_sound_key("chime", "", kVolume))) << "a failure played the clip sound";
  EXPECT_FALSE(sound_cached(failed_sound_key(kVolume))) << "a failure played the failure sound";
}

TEST(SnipFinish, finishing_closes_the_open_screenshot_first) {
  AppFixture fx;
  // Skips without a display, since a real grab is needed.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  capture_snip(fx.app);
  ASSERT_TRUE(fx.desktop.windows().contains("snip"));
  // Finishing with a copy first closes the open snip, even though the copy of a non-PNG fails.
  snip_finish(fx.app, "not a png", SnipAction::Copy);
  EXPECT_FALSE(fx.desktop.windows().contains("snip"));
  EXPECT_FALSE(current_snip_info());
  EXPECT_EQ(snip_image().error(), "no screenshot");
}

}  // namespace
}  // namespace zembra
