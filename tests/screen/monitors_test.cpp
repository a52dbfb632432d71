/*
 * Checks how monitors are listed and named: EDID name parsing, matching capture rectangles to
 * display outputs by size, choosing a primary, naming by position, the cached listing with its
 * refresh and cap, and the log text. Helpers build EDID blocks and outputs, and most tests feed
 * fixed lists through a MonitorSource of two listers, one for the capture's rectangles and one for
 * the outputs. Only the last test needs a live X display.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "screen/monitors.h"

namespace zembra {
namespace {

using display::MonitorRect;
using display::Output;

// An EDID base block whose third descriptor names the monitor.
std::string edid_named(std::string_view name) {
  // A 128-byte block starting with an 8-byte header; the 18-byte descriptors used here start at 54
  // and 90, so the name goes into the one at 90.
  std::string edid(128, '\0');
  const char header[] = {0, '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', 0};
  edid.replace(0, 8, header, 8);
  edid[54] = 1;  // a timing descriptor first: not a name
  std::string descriptor(18, '\0');
  // Byte 3 tags the descriptor as a name, and the text fills bytes 5 through 17.
  descriptor[3] = '\xfc';
  std::string text(name);
  text += '\n';
  // The name ends with a newline and is padded with spaces to 13 bytes. A 13-byte name such as
  // "ABCDEFGHIJKLM" loses its newline to the resize and fills the field exactly.
  text.resize(13, ' ');
  descriptor.replace(5, 13, text);
  edid.replace(90, 18, descriptor);
  return edid;
}

// Outputs default to not primary and to no EDID, so their names have to come from their position.
Output output(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary = false,
              std::string edid = "") {
  return Output{std::move(name), x, y, w, h, primary, std::move(edid)};
}

TEST(MonitorLists, edid_names_are_read_from_the_name_descriptor) {
  EXPECT_EQ(edid_monitor_name(edid_named("DELL U2720Q")), "DELL U2720Q");
  EXPECT_EQ(edid_monitor_name(edid_named("LG")), "LG");
  EXPECT_EQ(edid_monitor_name(edid_named("")), "");
  EXPECT_EQ(edid_monitor_name(""), "");
  EXPECT_EQ(edid_monitor_name(edid_named("ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");
  // Cutting the block to 100 bytes ends it inside the name descriptor, which spans bytes 90 to
  // 107.
  EXPECT_EQ(edid_monitor_name(edid_named("DELL").substr(0, 100)), "") << "a cut-off block has no name";
}

TEST(MonitorLists, capture_monitors_take_devices_of_their_size_in_turn) {
  // Two monitors of one size and a third: each capture index takes the next device of its size.
  const std::vector<Output> outputs = {
      output("HDMI-1", 0, 0, 1920, 1080, false, edid_named("Left")),
      output("DP-1", 1920, 0, 2560, 1440, true, edid_named("Big")),
      output("DP-2", 4480, 0, 1920, 1080, false, edid_named("Right")),
  };
  // The capture order differs from the output order. Index 0 is the 2560x1440 screen, so it gets
  // "Big", and the two 1920x1080 indexes take "Left" and then "Right" in output order.
  const std::vector<MonitorRect> capture = {
      {"DP-1", 1920, 0, 2560, 1440, true}, {"HDMI-1", 0, 0, 1920, 1080, false}, {"DP-2", 4480, 0, 1920, 1080, false}};
  EXPECT_EQ(match_monitors(capture, outputs), (std::vector<Monitor>{{0, "Big", 2560, 1440, true},
                                                                     {1, "Left", 1920, 1080, false},
                                                                     {2, "Right", 1920, 1080, false}}));
}

TEST(MonitorLists, a_size_without_a_device_takes_the_first_remaining_one_and_keeps_its_own_size) {
  // No output is 1600x900 or 800x600 and none has an EDID, so each name is "Display" plus the
  // index plus one, and each size is the capture's own.
  const std::vector<Output> outputs = {output("DP-1", 0, 0, 1920, 1080, true), output("DP-2", 1920, 0, 1280, 1024)};
  const std::vector<MonitorRect> capture = {{"a", 0, 0, 1600, 900, true}, {"b", 0, 0, 1600, 900, false},
                                            {"c", 0, 0, 800, 600, false}};
  EXPECT_EQ(match_monitors(capture, outputs), (std::vector<Monitor>{{0, "Display 1", 1600, 900, true},
                                                                     {1, "Display 2", 1600, 900, false},
                                                                     {2, "Display 3", 800, 600, false}}));
}

TEST(MonitorLists, the_primary_is_the_servers_else_the_output_at_the_top_left_corner) {
  struct Case {
    std::vector<Output> outputs;
    std::vector<DisplayDevice> devices;
  };
  // The cases in turn: the server's primary flag beats position; without a flag, the output at (0,
  // 0) is primary; of two outputs at (0, 0), the first wins; an output only at (10, 0) gets no
  // primary; and no outputs give no devices.
  const Case cases[] = {
      {{output("A", 1920, 0, 1920, 1080, true), output("B", 0, 0, 1920, 1080)}, {{"A", true}, {"B", false}}},
      {{output("A", 1920, 0, 1920, 1080), output("B", 0, 0, 1920, 1080)}, {{"A", false}, {"B", true}}},
      {{output("A", 0, 0, 1920, 1080), output("B", 0, 0, 1920, 1080)}, {{"A", true}, {"B", false}}},
      {{output("A", 10, 0, 1920, 1080)}, {{"A", false}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_devices_of(c.outputs), c.devices);
}

TEST(MonitorLists, display_monitors_fall_back_to_their_position_for_a_name) {
  // The capture lister is left empty and only outputs are listed. None is flagged primary, so DP-1
  // at (0, 0) becomes primary. Outputs without an EDID name are called "Monitor" plus their
  // one-based position.
  MonitorSource source{{}, [] {
                         return std::vector<Output>{output("DP-1", 0, 0, 1920, 1080, false, edid_named("Office")),
                                                    output("DP-2", 1920, 0, 1920, 1080), output("eDP-1", 0, 1080, 1, 1)};
                       }};
  EXPECT_EQ(json::dump_compact(display_monitors_json(display_monitors(source))),
            R"([{"id":"DP-1","name":"Office","primary":true},{"id":"DP-2","name":"Monitor 2","primary":false},)"
            R"({"id":"eDP-1","name":"Monitor 3","primary":false}])");
}

TEST(MonitorLists, the_listing_is_kept_until_a_refresh_asks_again) {
  int listings = 0;
  std::vector<MonitorRect> screens = {{"screen", 0, 0, 1920, 1080, false}};
  // The lister captures `screens` by reference and counts its calls, so the test can change what a
  // fresh listing would return and see when a listing actually runs.
  MonitorSource source{[&] {
                         ++listings;
                         return screens;
                       },
                       [] { return std::vector<Output>{output("screen", 0, 0, 1920, 1080)}; }};
  auto first = list_monitors(true, source);
  // The listing shows primary as true even though the capture rectangle says false; the single
  // output sits at (0, 0).
  EXPECT_EQ(json::dump_compact(monitors_json(first)),
            R"([{"index":0,"name":"Display 1","width":1920,"height":1080,"primary":true}])");
  screens.push_back({"more", 1920, 0, 1280, 720, false});
  EXPECT_EQ(list_monitors(false, source), first) << "a plugged-in monitor shows only after a refresh";
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(list_monitors(true, source).size(), 2u);
  EXPECT_EQ(list_monitors(false, source).size(), 2u);
  EXPECT_EQ(listings, 2);

  // Never more than the capture can use.
  screens.assign(10, MonitorRect{"m", 0, 0, 640, 480, false});
  // Ten rectangles are trimmed to kMaxCaptureMonitors entries.
  EXPECT_EQ(list_monitors(true, source).size(), kMaxCaptureMonitors);
}

TEST(MonitorLists, the_log_line_shows_every_field) {
  std::vector<Monitor> monitors = {{0, "Display 1", 1920, 1080, true}, {1, "Dell \"U\"", 800, 600, false}};
  // Names are quoted, with inner quotes escaped by a backslash, and an empty list prints as "[]".
  EXPECT_EQ(describe_monitors(monitors),
            R"([Monitor { index: 0, name: "Display 1", width: 1920, height: 1080, primary: true }, )"
            R"(Monitor { index: 1, name: "Dell \"U\"", width: 800, height: 600, primary: false }])");
  EXPECT_EQ(describe_monitors({}), "[]");
}

TEST(MonitorLists, the_virtual_screen_lists_one_monitor_and_one_device) {
  // Needs a live X server. On the test display the listing holds one screen, which both forms name
  // by its position.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto monitors = list_monitors(true);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "Display 1");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_GT(monitors[0].width, 0u);
  EXPECT_EQ(json::dump_compact(display_monitors_json(display_monitors())),
            R"([{"id":"screen","name":"Monitor 1","primary":true}])");
}

}  // namespace
}  // namespace zembra
