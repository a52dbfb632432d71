// The mixer: the one thread that writes the recording's sound into FFmpeg's standard input.
//
// Every 10 ms, paced by a monotonic clock, it takes from every source what fell due since the last pass,
// applies each source's gain, adds the sources up on two buses (applications, microphone) and writes 48 kHz
// little-endian float frames: 2 channels (the mix), or 6 (mix, applications, microphone; each left, right).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/audio_source.h"
#include "common/spawn.h"

namespace zembra {

inline constexpr std::uint32_t kMixRate = 48000;
// A source is mixed only once it holds 40 ms of stereo (again after it ran dry).
inline constexpr std::size_t kPrerollSamples = 3840;
// A backlog above about 0.3 s is cut to its newest 40 ms.
inline constexpr std::size_t kDropAboveSamples = 28801;

// What one pass works in; kept between passes so a steady pass allocates nothing.
struct MixScratch {
  std::vector<float> apps;  // applications bus, interleaved stereo
  std::vector<float> mic;   // microphone bus, interleaved stereo
  std::vector<std::uint8_t> out;  // the bytes for the pipe
};

// One pass without the clock and the pipe: takes `frames` frames from every source of `sources` (drop rule,
// pre-roll, gain) and leaves the interleaved output in scratch.out.
void mix_pass(SourceList& sources, std::uint64_t frames, bool six_channels, MixScratch& scratch);

// Frames due `elapsed_seconds` after the start: truncated, 0 for a negative time, saturating.
std::uint64_t frames_due(double elapsed_seconds);

// The thread body. Owns `ffmpeg_stdin` and closes it when it returns: when `stop` is set (seen within one pass,
// also while a write is pending) or when a write fails (FFmpeg gone; nothing is logged).
void mix_audio_loop(StopFlag stop, std::shared_ptr<SourceList> sources, proc::UniqueFd ffmpeg_stdin, bool six_channels);

}  // namespace zembra
