// The replay on disk: FFmpeg writes one-second MPEG-TS segments "seg_%06d.ts" and its error output ffmpeg.log
// into the buffer folder. This side only reads the folder; the supervisor prunes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra {

struct SegmentEntry {
  std::uint32_t index = 0;
  std::filesystem::path path;
  bool operator==(const SegmentEntry&) const = default;
};

// The index of a file named like a segment ("seg_" + an unsigned 32-bit number, optionally after "+", + ".ts",
// compared exactly), else none.
std::optional<std::uint32_t> parse_segment_index(std::string_view file_name);

// The segments of `folder` ascending by index (a stable sort); empty when the folder cannot be read.
std::vector<SegmentEntry> list_segments(const std::filesystem::path& folder);

// The last line of ffmpeg.log in `folder` (decoded lossily, so one bad byte cannot hide it), or "".
std::string ffmpeg_log_tail(const std::filesystem::path& folder);

}  // namespace zembra
