// The recorder's own encoding arguments, for recordings that tests and benchmarks make without a screen: the
// keyframes, the B-frames and the sound come out as the recorder places them, whatever it changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/recorder.h"

namespace zembra::testing {

// Everything between the recorder's video filter and its output format, for libx264 at 30 fps with three sound
// tracks.
inline std::vector<std::string> recorder_encoding_args(std::uint32_t width, std::uint32_t height,
                                                       const std::string& quality) {
  RecorderPlan plan;
  plan.encoder = "x264";
  plan.frame_rate = 30;
  plan.area = CaptureArea{":0", 0, 0, width, height};
  plan.quality = quality;
  plan.audio = AudioLayout::SixChannels;
  plan.buffer_in_ram = true;
  auto all = recorder_args(plan);
  auto vf = std::find(all.begin(), all.end(), "-vf");
  auto out = std::find(all.rbegin(), all.rend(), "-f").base() - 1;
  if (vf == all.end() || vf + 2 > out) return {};
  return {vf + 2, out};
}

}  // namespace zembra::testing
