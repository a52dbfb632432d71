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
  Settings s;
  s.fps = 30;
  s.quality = quality;
  s.record_system_audio = true;
  s.record_mic = true;
  s.separate_mic_track = true;
  s.buffer_in_ram = true;
  auto all = recorder_args(plan_recorder(s, "x264", CaptureArea{":0", 0, 0, width, height}, std::nullopt));
  auto vf = std::find(all.begin(), all.end(), "-vf");
  auto out = std::find(all.rbegin(), all.rend(), "-f").base() - 1;
  if (vf == all.end() || vf + 2 > out) return {};
  return {vf + 2, out};
}

}  // namespace zembra::testing
