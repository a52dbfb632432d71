// Reading an MP4 file's length from its movie header, without FFmpeg: a listing reads it for every clip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zembra {

struct Mp4Box {
  std::uint64_t payload_start = 0;
  std::uint64_t end = 0;  // the box's own end; not compared with the end of the range searched
  bool operator==(const Mp4Box&) const = default;
};

// The first box of `type` among the boxes that follow one another from `start` in the open file `fd`, up to
// `end`. Every size is checked before it is used: a box smaller than its header, a size that overflows, or a
// header cut off by the end of the file ends the walk.
std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view type);

// The movie header's duration / timescale in seconds; none when the file cannot be read, holds no moov/mvhd,
// or its timescale is 0.
std::optional<double> mp4_duration(const std::filesystem::path& path);

}  // namespace zembra
