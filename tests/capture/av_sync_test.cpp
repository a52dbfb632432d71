// The yardstick of the live tests: the beeps a recording holds are all found, wherever their first sample falls
// within the millisecond the reading measures levels by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "av_sync.h"
#include "capture_test_env.h"
#include "common/spawn.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kPeriod = kRate / 2;      // a beep every half second
constexpr int kBeepLength = kRate / 10;

// Three seconds of a still picture and of 1 kHz beeps like the marker's, the first at half a second plus `offset`
// samples. The sound is PCM, so each beep starts exactly at its sample.
fs::path beeps_file(int offset) {
  fs::path out = testing::test_root() / ("beeps-" + std::to_string(offset) + ".mkv");
  std::string at = fmt::format("mod(n-{},{})", offset, kPeriod);
  std::string sound = fmt::format("aevalsrc='if(gte(n,{})*lt({},{}),0.5*sin(2*PI*1000*{}/{}),0)':s={}:d=3",
                                  kPeriod + offset, at, kBeepLength, at, kRate, kRate);
  auto made = proc::run({.program = "ffmpeg",
                         .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "color=black:s=64x64:r=30:d=3", "-f", "lavfi", "-i", sound, "-c:v", "libx264",
                                  "-c:a", "pcm_s16le", out.string()}},
                        60s);
  EXPECT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  return out;
}

TEST(AvSync, every_beep_is_found_wherever_it_starts_within_its_millisecond) {
  // 45: the beep's first three samples end a millisecond, which they leave between quiet and loud.
  for (int offset : {0, 45, 46}) {
    SCOPED_TRACE("the beeps start " + std::to_string(offset) + " samples into a millisecond");
    auto marks = avsync::find_marks(beeps_file(offset));
    ASSERT_TRUE(marks) << marks.error();
    ASSERT_EQ(marks->beeps.size(), 5u);
    for (std::size_t i = 0; i < marks->beeps.size(); ++i) {
      double due = static_cast<double>((static_cast<int>(i) + 1) * kPeriod + offset) / kRate;
      EXPECT_NEAR(marks->beeps[i], due, 0.002);
    }
  }
}

// 30 fps frames from 0 to `seconds`, keyframes where `key` says, without those in the holes.
std::vector<avsync::VideoFrame> frames_30fps(double seconds, const std::vector<std::pair<double, double>>& holes,
                                             const std::vector<double>& keys) {
  std::vector<avsync::VideoFrame> frames;
  for (int n = 0; n / 30.0 < seconds; ++n) {
    const double t = n / 30.0;
    if (std::any_of(holes.begin(), holes.end(), [&](auto h) { return t > h.first && t < h.second; })) continue;
    frames.push_back({t, std::any_of(keys.begin(), keys.end(), [&](double k) { return std::abs(k - t) < 1e-6; })});
  }
  return frames;
}

// The live tests judge the recorder's keyframes by its rule over the frames the grab delivered: a GOP that lasts
// until the first frame after a hole is right, a keyframe at a scene cut or a GOP counted in frames is not.
TEST(AvSync, the_keyframe_rule_allows_the_holes_of_a_late_grab_and_nothing_else) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> holes;
    std::vector<double> keys;
    bool right;
  };
  const Case cases[] = {
      {"a keyframe every second", {}, {0, 1, 2, 3}, true},
      {"a hole across the second: the first frame after it", {{0.9, 1.4}}, {0, 1.4, 2.4, 3.4}, true},
      {"a keyframe at a scene cut", {}, {0, 1, 1.5, 2.5}, false},
      {"a GOP counted in frames over a hole", {{0.9, 1.4}}, {0, 1.4 + 10 / 30.0, 2.4 + 10 / 30.0}, false},
      {"a GOP of two seconds", {}, {0, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = frames_30fps(3.5, c.holes, c.keys);
    EXPECT_EQ(avsync::frames_against_keyframe_rule(frames, 300).empty(), c.right);
  }
}

}  // namespace
}  // namespace zembra
