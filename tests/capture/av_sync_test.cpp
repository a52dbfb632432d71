// The yardstick of the live tests: the beeps a recording holds are all found, wherever their first sample falls
// within the millisecond the reading measures levels by.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zembra
