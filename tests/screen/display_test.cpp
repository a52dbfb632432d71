/*
 * Tests the display colour code: building gamma ramps from gamma, colour temperature, brightness,
 * contrast and an intensity, installing per-monitor settings through a backend, and resetting at
 * exit. FakeDisplays supplies the backend, records every ramp set and decides which ramps a
 * display accepts, and holds a fake process table for the game tracker. install_display_config
 * clamps values, applies them and reports a factor per monitor, reapply_display_config repeats the
 * pass, and reset_display_gamma restores the identity and closes later changes until
 * reopen_display_colour_for_tests. The live tests reach a real X display when DISPLAY is set.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/settings_file.h"
#include "fakes/app_fixture.h"
#include "fakes/fake_proc.h"
#include "games/game_tracker.h"
#include "platform/display_outputs.h"
#include "screen/display.h"

namespace zembra {
namespace {

using testing::AppFixture;

// Builds switched-on settings; brightness 0 and contrast 1 are the neutral defaults.
DisplaySettings adjusted(float gamma, std::uint32_t temperature, float brightness = 0, float contrast = 1) {
  DisplaySettings s;
  s.on = true;
  s.gamma = gamma;
  s.temperature = temperature;
  s.brightness = brightness;
  s.contrast = contrast;
  return s;
}

GammaRamp identity() {
  GammaRamp r;
  // Level i maps to i × 257, which stretches 0..255 onto 0..65535 exactly (255 × 257 = 65535).
  for (int i = 0; i < 256; ++i) r.red[i] = r.green[i] = r.blue[i] = static_cast<std::uint16_t>(i * 257);
  return r;
}

// The ramp worked out again in double precision, written from the colour-temperature approximation itself.
std::array<std::array<double, 256>, 3> reference_ramp(double gamma, double kelvin, double brightness, double contrast) {
  // Worked at 3000 K: t = 30, so red is 255 because t ≤ 66, while green and blue come from the
  // logarithm formulas.
  const double t = kelvin / 100;
  const double r = t <= 66 ? 255 : 329.698727446 * std::pow(t - 60, -0.1332047592);
  const double g = t <= 66 ? 99.4708025861 * std::log(t) - 161.1195681661 : 288.1221695283 * std::pow(t - 60, -0.0755148492);
  const double b = t >= 66 ? 255 : t <= 19 ? 0 : 138.5177312231 * std::log(t - 10) - 305.0447927307;
  // Each channel's gain at 6500 K is 1.
  const double gains[3] = {std::min(std::clamp(r, 0.0, 255.0) / 255, 1.0),
                           std::min(std::clamp(g, 0.0, 255.0) / 255 / 0.9965102, 1.0),
                           std::min(std::clamp(b, 0.0, 255.0) / 255 / 0.9805566, 1.0)};
  std::array<std::array<double, 256>, 3> out{};
  for (int i = 0; i < 256; ++i) {
    double x = i / 255.0;
    // Gamma first, then contrast around the midpoint 0.5, then brightness added; at gamma 1,
    // contrast 1, brightness 0 and level 255 this gives v = 1, so the top level equals each
    // channel's gain.
    double v = (std::pow(x, 1 / gamma) - 0.5) * contrast + 0.5 + brightness;
    // Each value is clamped to 0..1 before scaling to 65535, so out-of-range settings saturate
    // instead of wrapping.
    for (int c = 0; c < 3; ++c) out[c][i] = std::clamp(v * gains[c], 0.0, 1.0) * 65535;
  }
  return out;
}

// Allows one level of 65535 between the ramp and the double-precision reference, to absorb
// rounding to whole levels.
void expect_near_reference(const GammaRamp& ramp, const std::array<std::array<double, 256>, 3>& ref) {
  const std::array<std::uint16_t, 256>* channels[3] = {&ramp.red, &ramp.green, &ramp.blue};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i) {
      ASSERT_NEAR((*channels[c])[i], ref[c][i], 1.0) << "channel " << c << " level " << i;
    }
  }
}

// Returns the largest distance of any channel level from the identity level i × 257, a single
// measure of how strong a ramp is.
int max_deviation(const GammaRamp& ramp) {
  int most = 0;
  for (int i = 0; i < 256; ++i) {
    for (auto level : {ramp.red[i], ramp.green[i], ramp.blue[i]}) most = std::max(most, std::abs(level - i * 257));
  }
  return most;
}

// Displays that record every ramp and refuse the ones further from neutral than `limit` allows.
struct FakeDisplays {
  std::vector<DisplayDevice> devices{{"DP-1", true}};
  // Accepts every ramp until a test replaces it.
  std::function<bool(const GammaRamp&)> accepts = [](const GammaRamp&) { return true; };
  processes::ProcFs proc;  // where the game tracker looks for its games: a fake process table
  std::vector<std::pair<std::string, GammaRamp>> set;

  // The lambdas capture this, so the FakeDisplays must outlive any use of the backend; each ramp
  // is recorded before accepts decides, so refused ramps are recorded too.
  DisplayBackend backend() {
    return {[this] { return devices; },
            [this](const std::string& device, const GammaRamp& ramp) {
              set.emplace_back(device, ramp);
              return accepts(ramp);
            },
            proc};
  }
};

DisplayConfig config_of(std::string device, DisplaySettings s) {
  DisplayConfig c;
  c.monitors.emplace(std::move(device), s);
  return c;
}

TEST(DisplayRamps, intensity_zero_and_neutral_settings_give_the_identity) {
  // At intensity 0 any settings give the identity, as do gamma 1 and 6500 K at full intensity.
  EXPECT_EQ(build_gamma_ramp(neutral_display_settings(), 0.0f), identity());
  EXPECT_EQ(build_gamma_ramp(adjusted(2.2f, 3000), 0.0f), identity());
  EXPECT_EQ(build_gamma_ramp(adjusted(1.0f, 6500), 1.0f), identity());
}

TEST(DisplayRamps, gamma_and_temperature_match_an_independent_reference) {
  struct Case {
    float gamma;
    std::uint32_t kelvin;
    float brightness, contrast;
  };
  const Case cases[] = {{2.2f, 3000, 0, 1}, {0.5f, 9000, 0, 1}, {1.3f, 5000, 0.1f, 1.2f}, {1.0f, 6600, -0.3f, 0.6f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gamma << " / " << c.kelvin << " K");
    expect_near_reference(build_gamma_ramp(adjusted(c.gamma, c.kelvin, c.brightness, c.contrast), 1.0f),
                          reference_ramp(c.gamma, c.kelvin, c.brightness, c.contrast));
  }
  // The channel gains at 3000 K: the top of each channel.
  GammaRamp warm = build_gamma_ramp(adjusted(1.0f, 3000), 1.0f);
  EXPECT_NEAR(warm.red[255] / 65535.0, 1.0, 0.002);
  EXPECT_NEAR(warm.green[255] / 65535.0, 0.697, 0.002);
  EXPECT_NEAR(warm.blue[255] / 65535.0, 0.440, 0.002);
}

TEST(DisplayColour, neutral_values_set_the_identity_and_report_full_intensity) {
  FakeDisplays displays;
  // A gamma of 1.0005 and settings with only "on" set also count as neutral: the identity goes out
  // once and the factor is 1.
  for (auto s : {adjusted(1.0f, 6500), adjusted(1.0005f, 6500), DisplaySettings{.on = true}}) {
    displays.set.clear();
    auto factors = install_display_config(config_of("DP-1", s), displays.backend());
    EXPECT_EQ(factors, (DisplayFactors{{"DP-1", 1.0f}}));
    ASSERT_EQ(displays.set.size(), 1u);
    EXPECT_EQ(displays.set[0].second, identity());
  }
}

TEST(DisplayColour, values_out_of_range_are_applied_at_their_limits) {
  FakeDisplays displays;
  struct Case {
    DisplaySettings given, applied;
  };
  // Limits seen here: gamma 4 becomes 2.5, brightness -1 becomes -0.3, contrast 2 becomes 1.6,
  // 12000 K becomes 9000 K and 1000 K becomes 3000 K; 6600 K is inside the range and kept.
  const Case cases[] = {
      {adjusted(4.0f, 6500), adjusted(2.5f, 6500)},          {adjusted(1.0f, 6500, -1.0f), adjusted(1.0f, 6500, -0.3f)},
      {adjusted(1.0f, 6500, 0, 2.0f), adjusted(1.0f, 6500, 0, 1.6f)}, {adjusted(1.0f, 12000), adjusted(1.0f, 9000)},
      {adjusted(1.0f, 1000), adjusted(1.0f, 3000)},          {adjusted(1.0f, 6600), adjusted(1.0f, 6600)},
  };
  for (const auto& c : cases) {
    displays.set.clear();
    install_display_config(config_of("DP-1", c.given), displays.backend());
    ASSERT_EQ(displays.set.size(), 1u);
    EXPECT_EQ(displays.set[0].second, build_gamma_ramp(c.applied, 1.0f));
  }
  // 6600 K alone leaves the neutral path (whose answer is never looked at): a display refusing every ramp
  // reports that the adjustment did not get through.
  displays.accepts = [](const GammaRamp&) { return false; };
  EXPECT_EQ(install_display_config(config_of("DP-1", adjusted(1.0f, 6600)), displays.backend()),
            (DisplayFactors{{"DP-1", 0.0f}}));
  // At 6500 K the neutral path reports 1 even though this display refuses every ramp.
  EXPECT_EQ(install_display_config(config_of("DP-1", adjusted(1.0f, 6500)), displays.backend()),
            (DisplayFactors{{"DP-1", 1.0f}}));
}

TEST(DisplayColour, a_refused_ramp_is_tried_again_weaker_down_the_ladder) {
  FakeDisplays displays;
  const DisplaySettings strong = adjusted(2.5f, 3000, 0.3f, 1.6f);
  // The display accepts no ramp stronger than the one at intensity 0.85, so 1 and 0.9 are refused
  // and the next step down is accepted.
  const int limit = max_deviation(build_gamma_ramp(strong, 0.85f));
  displays.accepts = [limit](const GammaRamp& r) { return max_deviation(r) <= limit; };
  auto factors = install_display_config(config_of("DP-1", strong), displays.backend());
  ASSERT_EQ(factors.size(), 1u);
  // Compared exactly: the ladder's third step is this float, not 0.8f, and it is written to JSON
  // with the same digits.
  EXPECT_EQ(factors[0].second, 0.79999995f);
  EXPECT_EQ(json::dump_compact(display_factors_json(factors)), R"({"DP-1":0.79999995})");
  ASSERT_EQ(displays.set.size(), 3u);  // 1, 0.9, then 0.79999995
  EXPECT_EQ(displays.set.back().second, build_gamma_ramp(strong, 0.79999995f));

  // Every intensity refused: the neutral ramp goes back and the factor is 0.
  displays.set.clear();
  displays.accepts = [](const GammaRamp& r) { return r == identity(); };
  factors = install_display_config(config_of("DP-1", strong), displays.backend());
  EXPECT_EQ(factors, (DisplayFactors{{"DP-1", 0.0f}}));
  // Eleven ramps are set, ending with the identity, and the factor reported is 0.
  ASSERT_EQ(displays.set.size(), 11u);
  EXPECT_EQ(displays.set.back().second, identity());
}

TEST(DisplayColour, only_in_game_adjustments_follow_the_running_games) {
  FakeDisplays displays;
  displays.devices = {{"DP-1", true}, {"DP-2", false}};
  DisplaySettings in_game = adjusted(1.8f, 4000);
  in_game.only_in_game = true;
  DisplayConfig config = config_of("DP-1", in_game);
  // A monitor in the config that is not among the attached devices.
  config.monitors.emplace("HDMI-9", adjusted(2.0f, 6500));  // not attached: ignored, but keeps the thread applying
  testing::TempDir dir;
  displays.proc.root = dir / "proc";
  std::filesystem::create_directories(displays.proc.root);
  install_display_config(config, displays.backend());
  // With no game process in the empty proc directory, both attached displays receive the identity,
  // including DP-2 which has no entry of its own.
  ASSERT_EQ(displays.set.size(), 2u);
  EXPECT_EQ(displays.set[0].second, identity());
  EXPECT_EQ(displays.set[1].second, identity());

  // A game seen in front long ago (no current game) whose process still runs: a game runs.
  const std::string exe = "/games/Foo/foo.exe";
  testing::add_fake_process(displays.proc.root, testing::FakeProcess{.pid = 4242, .exe = exe, .argv = {exe}});
  record_sighting(DetectedApp{.name = "Foo", .exe_path = exe, .pid = 4242, .is_game = true},
                  std::chrono::steady_clock::now() - std::chrono::hours(1));
  // The sighting is an hour old, so there is no current game within 120 s, yet the game still
  // counts as running because its process exists.
  ASSERT_FALSE(cached_current_game(last_game(), 120));
  ASSERT_EQ(running_games(displays.proc), std::vector<std::string>{"Foo"});
  displays.set.clear();
  reapply_display_config(displays.backend());
  ASSERT_EQ(displays.set.size(), 2u);
  // DP-1 now gets the full in-game ramp while DP-2 stays at the identity.
  EXPECT_EQ(displays.set[0], (std::pair<std::string, GammaRamp>{"DP-1", build_gamma_ramp(in_game, 1.0f)}));
  EXPECT_EQ(displays.set[1].second, identity());

  // The game's process ends: the adjustment goes at the next pass.
  std::filesystem::remove_all(displays.proc.root / "4242");
  displays.set.clear();
  reapply_display_config(displays.backend());
  ASSERT_EQ(displays.set.size(), 2u);
  EXPECT_EQ(displays.set[0].second, identity());

  // With no entry on, the thread leaves the ramps alone.
  install_display_config(DisplayConfig{}, displays.backend());
  displays.set.clear();
  reapply_display_config(displays.backend());
  EXPECT_TRUE(displays.set.empty());
}

TEST(DisplayColour, the_exit_puts_back_the_identity_and_ends_all_later_changes) {
  FakeDisplays displays;
  install_display_config(config_of("DP-1", adjusted(2.0f, 4000)), displays.backend());
  displays.set.clear();
  // Resetting sets the identity once; after it neither apply nor reapply sets anything.
  reset_display_gamma(displays.backend());
  ASSERT_EQ(displays.set.size(), 1u);
  EXPECT_EQ(displays.set[0].second, identity());
  apply_display_config(displays.backend());
  reapply_display_config(displays.backend());
  EXPECT_EQ(displays.set.size(), 1u) << "a ramp was set after the exit";
  // Reopened at the end so the tests that follow can set ramps again.
  reopen_display_colour_for_tests();
}

TEST(DisplayRamps, levels_are_resampled_to_the_gamma_size) {
  std::vector<std::uint16_t> levels(256);
  for (int i = 0; i < 256; ++i) levels[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 257);
  // Resampling to the same size returns the levels unchanged.
  EXPECT_EQ(display::resample_levels(levels, 256), levels);
  auto big = display::resample_levels(levels, 1024);
  ASSERT_EQ(big.size(), 1024u);
  EXPECT_EQ(big.front(), 0);
  EXPECT_EQ(big.back(), 65535);
  for (std::size_t i = 1; i < big.size(); ++i) ASSERT_GE(big[i], big[i - 1]);
  // Samples are spread evenly over 1024 positions: position 512 lands at 512/1023 of full scale,
  // within one level.
  EXPECT_NEAR(big[512], 65535.0 * 512 / 1023, 1.0);
  auto small = display::resample_levels(levels, 16);
  EXPECT_EQ(small[15], 65535);
  // With 16 levels, position 5 maps to input 5 × 255 / 15 = 85 = 5 × 17, whose level is 85 × 257.
  EXPECT_EQ(small[5], 5 * 17 * 257);
}

// On the test display's own output ("screen", 256 levels), through the X server and back. The app keeps its own
// connection to the display open all the while, as the test does here: an X server whose last client leaves
// resets, and with it every output's gamma.
class DisplayLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the live tests are skipped instead of failing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    held_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(held_), 0) << "the display cannot be opened";
  }
  void TearDown() override {
    // Puts the identity back, reopens the colour code and installs an empty config, so no live
    // setting reaches the next test.
    reset_display_gamma();
    reopen_display_colour_for_tests();
    FakeDisplays none;
    install_display_config(DisplayConfig{}, none.backend());
    if (held_) xcb_disconnect(held_);
  }
  xcb_connection_t* held_ = nullptr;
};

TEST_F(DisplayLive, the_ramp_reaches_the_display_and_the_exit_takes_it_back) {
  AppFixture fx;
  // set_display applies the settings, saves them and returns the factors; 1.0 means the full ramp
  // was accepted.
  auto factors = set_display(fx.app, config_of("screen", adjusted(2.2f, 3000)));
  ASSERT_TRUE(factors) << factors.error();
  EXPECT_EQ(json::dump_compact(*factors), R"({"screen":1.0})");
  // Reads back what the X server now holds for the output and compares it with the reference
  // within one level.
  auto levels = display::get_output_gamma("screen");
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->red.size(), 256u);
  GammaRamp read;
  std::copy(levels->red.begin(), levels->red.end(), read.red.begin());
  std::copy(levels->green.begin(), levels->green.end(), read.green.begin());
  std::copy(levels->blue.begin(), levels->blue.end(), read.blue.begin());
  expect_near_reference(read, reference_ramp(2.2, 3000, 0, 1));

  // The settings were also written to the data directory under the "test" name.
  auto saved = load_settings(fx.state.data_dir, "test");
  EXPECT_EQ(saved.settings.display_config, config_of("screen", adjusted(2.2f, 3000)));

  reset_display_gamma();
  levels = display::get_output_gamma("screen");
  ASSERT_TRUE(levels);
  // After the reset every green level is back to i × 257.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(levels->green[static_cast<std::size_t>(i)], i * 257) << i;
}

TEST_F(DisplayLive, a_settings_file_that_cannot_be_written_leaves_the_colours_applied) {
  AppFixture fx;
  std::filesystem::create_directories(fx.dir.path());
  // A plain file where the data directory should be makes saving the settings fail with an OS
  // error.
  std::ofstream(fx.state.data_dir) << "a file where the folder should be";
  auto factors = set_display(fx.app, config_of("screen", adjusted(1.5f, 6500)));
  ASSERT_FALSE(factors);
  EXPECT_NE(factors.error().find("os error"), std::string::npos) << factors.error();
  // Although saving failed, the config is in the display slot and the settings, and the ramp on
  // the display is no longer the identity at level 128.
  EXPECT_EQ(display_slot().copy(), config_of("screen", adjusted(1.5f, 6500)));
  EXPECT_EQ(fx.state.settings.copy().display_config, config_of("screen", adjusted(1.5f, 6500)));
  auto levels = display::get_output_gamma("screen");
  ASSERT_TRUE(levels);
  EXPECT_NE(levels->green[128], 128 * 257);
}

}  // namespace
}  // namespace zembra
