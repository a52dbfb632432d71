// Copying a stretch of the replay's MPEG-TS into an MP4 inside the process, with FFmpeg's own libraries: the same
// file the FFmpeg program makes of it (clip_output_args in replay_save.h), without the program's start, which
// was most of a save's time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zembra {

struct ClipRemux {
  // One MPEG-TS stream, in pieces read one after the other (the buffer's tables and chunks, or segments).
  std::span<const std::span<const std::uint8_t>> input;
  std::uint64_t start_pts = 0;  // the keyframe the clip opens with (90 kHz); every stream starts at its time
  bool separate_mic = false;    // name the three sound tracks
  std::filesystem::path output;
};

struct RemuxFailure {
  std::string detail;  // for the log
  bool disk_full = false;
  bool not_writable = false;  // the folder refuses the file (read-only, no permission)
};

// Writes `remux.output` (MP4, index in front); none on success. On failure the output may be left behind
// incomplete: the caller removes it.
std::optional<RemuxFailure> remux_clip(const ClipRemux& remux);

// The bytes of a segment FFmpeg is still writing that can be read as complete: whole 188-byte packets, up to the
// start of its last video frame, which may not be whole yet.
std::span<const std::uint8_t> complete_ts_prefix(std::span<const std::uint8_t> bytes);

}  // namespace zembra
