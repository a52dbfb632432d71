// Playing a short sound: a WAV file held in memory goes to the sound server on a stream of its own (on Linux
// through PulseAudio, or PipeWire's pulse server).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace zembra::sound_output {

// The samples of a 16-bit PCM WAV file, pointing into its bytes.
struct WavPcm {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string_view data;
};

// Reads the format and data chunks; none for anything but 16-bit PCM.
std::optional<WavPcm> parse_wav(std::string_view wav);

// Plays a 16-bit PCM WAV file and returns once the server has played it. Fails when the bytes are not such a
// file or the sound server cannot be reached.
Result<void> play_wav(std::string_view wav);

}  // namespace zembra::sound_output
