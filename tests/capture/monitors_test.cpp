/*
 * Checks how a capture monitor mode is chosen and how monitors are listed and watched on X. The
 * first tests feed fixed tables to pure functions and need no display: the largest mode of a list,
 * the scaling names that keep proportions, and the desktop-size match over display paths. The live
 * tests need an X display, or start a private Xvfb screen and change its layout with xrandr. The
 * last test points DISPLAY at a display number with no server, then unsets it, and checks the
 * error text of each case.
 */
#include <gtest/gtest.h>

#include "capture/monitors.h"
#include "capture_test_env.h"
#include "private_servers.h"

namespace zembra {
namespace {

using display::DisplayPath;
using display::ModeSize;

// Equal areas are decided by order alone: 2560x1440 and 1440x2560 are both 3,686,400 pixels. The
// last case has products of 4,900,000,000 and 4,295,032,832, both past 2^32.
TEST(Monitors, largest_mode_by_area_with_the_earlier_kept_on_a_tie) {
  struct Case {
    const char* name;
    std::vector<ModeSize> modes;
    std::optional<ModeSize> expected;
  };
  const std::vector<Case> cases = {
      {"no modes", {}, std::nullopt},
      {"one mode", {{1920, 1080}}, ModeSize{1920, 1080}},
      {"the largest anywhere in the list", {{1280, 720}, {2560, 1440}, {1920, 1080}}, ModeSize{2560, 1440}},
      {"landscape before portrait of equal area", {{2560, 1440}, {1440, 2560}}, ModeSize{2560, 1440}},
      {"portrait before landscape of equal area", {{1440, 2560}, {2560, 1440}}, ModeSize{1440, 2560}},
      {"areas beyond 32 bits compare right", {{70000, 70000}, {65536, 65537}}, ModeSize{70000, 70000}},
  };
  for (const auto& c : cases) EXPECT_EQ(largest_display_mode(c.modes), c.expected) << c.name;
}

// The names match exactly and by case: only "Center" and "Full aspect" count, so "center" and the
// empty string do not.
TEST(Monitors, scaling_modes_that_keep_the_proportions) {
  EXPECT_TRUE(scaling_keeps_aspect("Center"));
  EXPECT_TRUE(scaling_keeps_aspect("Full aspect"));
  EXPECT_FALSE(scaling_keeps_aspect("Full"));
  EXPECT_FALSE(scaling_keeps_aspect("None"));
  EXPECT_FALSE(scaling_keeps_aspect(""));
  EXPECT_FALSE(scaling_keeps_aspect("center"));
}

// The first path whose desktop equals the asked size is the only one used: for 1440x1080 that is
// the second path, whose largest mode is 1920x1080 (2,073,600 against 1,555,200) with "Center"
// scaling, so the flag is true. The third path's 2560x1440 is never reached. 1280x1024 matches a
// path with no modes, which gives nothing rather than moving on to a later path.
TEST(Monitors, the_first_display_showing_a_desktop_of_that_size_decides) {
  const std::vector<DisplayPath> paths = {
      {1920, 1080, {{1920, 1080}, {1280, 720}}, "Full"},
      {1440, 1080, {{1920, 1080}, {1440, 1080}}, "Center"},
      {1440, 1080, {{2560, 1440}}, "Full"},
      {1280, 1024, {}, ""},
      {1366, 768, {{1366, 768}, {1920, 1080}}, ""},
  };
  struct Case {
    std::uint32_t w, h;
    std::optional<MonitorMode> expected;
  };
  const Case cases[] = {
      {1920, 1080, MonitorMode{1920, 1080, false}},
      {1440, 1080, MonitorMode{1920, 1080, true}},
      {1280, 1024, std::nullopt},  // a display whose modes cannot be read
      {1366, 768, MonitorMode{1920, 1080, false}},
      {800, 600, std::nullopt},  // no display shows that desktop
  };
  for (const auto& c : cases) EXPECT_EQ(choose_monitor_mode(paths, c.w, c.h), c.expected) << c.w << "x" << c.h;
}

// Five more reads must equal the first one exactly, order included, and enum_monitors must agree
// on the count and on the first monitor's size.
TEST(MonitorsLive, the_x_screen_lists_its_monitors_in_a_stable_order) {
  REQUIRE_X_DISPLAY();
  auto first = display::list_monitors();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  EXPECT_GT(first->front().width, 0);
  EXPECT_GT(first->front().height, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(display::list_monitors().value(), *first);
  auto sizes = enum_monitors();
  ASSERT_EQ(sizes.size(), first->size());
  EXPECT_EQ(sizes[0], (MonitorSize{first->front().width, first->front().height}));
}

TEST(MonitorsLive, the_lit_display_of_the_screen_is_found_by_its_desktop_size) {
  REQUIRE_X_DISPLAY();
  auto paths = display::list_display_paths();
  ASSERT_FALSE(paths.empty());
  // Asking with the first path's own desktop size must find a mode at least as large in area, with
  // the products taken in 64 bits; a 7x5 desktop matches no path.
  auto mode = monitor_mode_for_capture(paths[0].desktop_width, paths[0].desktop_height);
  ASSERT_TRUE(mode);
  EXPECT_GE(std::uint64_t{mode->width} * mode->height,
            std::uint64_t{paths[0].desktop_width} * paths[0].desktop_height);
  EXPECT_FALSE(monitor_mode_for_capture(7, 5));
}

TEST(MonitorsLive, a_watch_reads_the_layout_again_only_after_the_server_reports_a_change) {
  auto screen = testing::PrivateDisplay::start(640, 360);
  if (!screen) GTEST_SKIP() << "Xvfb could not start";
  // True only when xrandr could be run within ten seconds and exited with success.
  auto xrandr = [&](std::vector<std::string> args) {
    auto out = proc::run({.program = "xrandr", .args = std::move(args)}, std::chrono::seconds(10));
    return out && out->status.success();
  };
  if (!proc::find_program("xrandr")) GTEST_SKIP() << "xrandr is not installed (Debian package x11-xserver-utils)";
  // The watch is a callable that hands back its cached list and reads the layout again only after
  // the server reports a change.
  auto watch = watch_monitor_sizes();
  EXPECT_EQ(watch(), (std::vector<MonitorSize>{{640, 360}}));
  // A virtual monitor sends no report: the watch keeps its list until a real change.
  ASSERT_TRUE(xrandr({"--setmonitor", "half", "320/100x360/100+0+0", "none"}));
  // A direct read already sees the added 320x360 virtual monitor, while the watch still returns
  // the single 640x360 entry.
  EXPECT_EQ(try_enum_monitors().value().size(), 2u);
  EXPECT_EQ(watch(), (std::vector<MonitorSize>{{640, 360}}));
  // Making the output primary is reported: the list is read again, virtual monitor and all.
  ASSERT_TRUE(xrandr({"--output", "screen", "--primary"}));
  auto both = try_enum_monitors().value();
  ASSERT_EQ(both.size(), 2u);
  // The change report reaches the watch asynchronously, so the new list is polled for up to five
  // seconds.
  EXPECT_TRUE(testing::wait_until([&] { return watch().value() == both; }, std::chrono::seconds(5)));
  // Switching the output off is reported too (xrandr then fails to shrink the screen, which is no matter).
  xrandr({"--output", "screen", "--off"});
  // With the output off, only the 320x360 virtual monitor remains.
  EXPECT_TRUE(testing::wait_until([&] { return watch().value() == std::vector<MonitorSize>{{320, 360}}; },
                                  std::chrono::seconds(5)));
}

TEST(Monitors, without_a_display_the_list_is_empty_and_the_query_fails) {
  testing::test_root();
  testing::EnvRestore restore("DISPLAY");
  ::setenv("DISPLAY", ":4093", 1);
  auto listed = display::list_monitors();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "cannot open the X display :4093");
  // On failure enum_monitors gives an empty list, while try_enum_monitors gives an error.
  EXPECT_TRUE(enum_monitors().empty());
  EXPECT_FALSE(try_enum_monitors());
  ::unsetenv("DISPLAY");
  listed = display::list_monitors();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "no X display to capture (DISPLAY is not set)");
}

}  // namespace
}  // namespace zembra
