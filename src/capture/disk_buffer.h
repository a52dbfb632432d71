// The replay on disk: FFmpeg writes one-second MPEG-TS segments "seg_%06d.ts" and its error output ffmpeg.log
// into the buffer folder. This side only reads the folder; the supervisor prunes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// The video a segment holds: the timestamps (90 kHz) of its first and last video frames, and whether it opens
// with a keyframe (every one the recorder wrote does; a segment cut short, or empty, may not).
struct SegmentVideo {
  std::uint64_t first_pts = 0;
  std::uint64_t last_pts = 0;
  bool opens_keyframe = false;
  bool operator==(const SegmentVideo&) const = default;
};
// Read from the head and the tail of the file; none when it holds no video frame.
std::optional<SegmentVideo> segment_video(const std::filesystem::path& segment);
// The same of a segment's bytes in memory, all of them read.
std::optional<SegmentVideo> segment_video_in(std::span<const std::uint8_t> bytes);

// The last line of ffmpeg.log in `folder` (decoded lossily, so one bad byte cannot hide it), or "".
std::string ffmpeg_log_tail(const std::filesystem::path& folder);

}  // namespace zembra
