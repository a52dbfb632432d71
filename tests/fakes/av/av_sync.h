// What a recording tells about its sync and its keyframes, read back with FFmpeg: the instants the picture
// turns white (av_marker's flashes) and the instants a 1 kHz beep starts, each on the file's own timeline.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra::avsync {

struct Marks {
  std::vector<double> flashes;  // seconds
  std::vector<double> beeps;    // seconds
};

// Decodes the first video and the first audio stream of `recording`; with `marker_size` ("WxH") only the top
// left corner the marker covers is looked at.
Result<Marks> find_marks(const std::filesystem::path& recording, std::string_view marker_size = "");

// Each flash paired with the beep nearest to it (within `max_apart`): beep minus flash, in seconds. Positive:
// the sound comes late.
std::vector<double> offsets(const Marks& marks, double max_apart = 0.25);

// The presentation times of the video stream's keyframes, in order.
Result<std::vector<double>> keyframe_times(const std::filesystem::path& recording);

}  // namespace zembra::avsync
