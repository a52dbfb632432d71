/*
 * Reads a WAV file held in memory and plays it through the PulseAudio simple API, returning only
 * once the sound has finished. parse_wav walks the RIFF chunks and returns the samples as a view
 * into the caller's bytes, so those bytes must outlive the result. play_wav checks the format,
 * opens a playback stream with a short target buffer, writes the samples and drains the stream.
 */
#include <pulse/error.h>
#include <pulse/simple.h>

#include <memory>

#include <fmt/format.h>

#include "platform/sound.h"

namespace zembra::sound_output {

namespace {

// Little-endian, as RIFF stores it: bytes 44 AC 00 00 give 44100. The caller keeps at + 3 inside
// b.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t read_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// 50,000 µs, i.e. 50 ms of sound in the server's target buffer.
constexpr pa_usec_t kBufferUsec = 50'000;

struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};

}  // namespace

std::optional<WavPcm> parse_wav(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<WavPcm> pcm;
  bool format_ok = false;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::string_view id = wav.substr(at, 4);
    std::uint32_t size = read_u32(wav, at + 4);
    std::size_t body = at + 8;
    // A chunk claiming more than remains is cut to the bytes present, so a truncated data chunk
    // still plays what exists.
    if (size > wav.size() - body) size = static_cast<std::uint32_t>(wav.size() - body);
    if (id == "fmt " && size >= 16) {
      // fmt layout: format tag at 0 (1 is PCM), channels at 2, rate at 4, bits per sample at 14.
      pcm = WavPcm{read_u32(wav, body + 4), read_u16(wav, body + 2), {}};
      format_ok = read_u16(wav, body) == 1 && read_u16(wav, body + 14) == 16 && pcm->channels > 0 && pcm->rate > 0;
    } else if (id == "data" && pcm && format_ok) {
      pcm->data = wav.substr(body, size);
      return pcm;
    }
    // Chunks are padded to even length: a 7-byte body puts the next chunk 8 bytes on.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

Result<void> play_wav(std::string_view wav) {
  auto pcm = parse_wav(wav);
  if (!pcm) return fail("the sound is not a 16-bit PCM WAV file");
  pa_sample_spec spec{PA_SAMPLE_S16LE, pcm->rate, static_cast<std::uint8_t>(pcm->channels)};
  if (!pa_sample_spec_valid(&spec)) return fail("the sound's format cannot be played");
  // A short server buffer: the sound starts as soon as its first 50 ms arrive, not after the default 2 s.
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  // At 44100 Hz stereo 16-bit (176,400 bytes/s) this is 8,820 bytes; the -1 fields keep the
  // server's defaults.
  buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  std::unique_ptr<pa_simple, SimpleFree> stream(
      pa_simple_new(nullptr, "Zembra!", PA_STREAM_PLAYBACK, nullptr, "Clip sound", &spec, nullptr, &buffer, &error));
  if (!stream) return fail(fmt::format("could not connect to the sound server: {}", pa_strerror(error)));
  // Empty data skips the write, but the drain still runs.
  if (!pcm->data.empty() && pa_simple_write(stream.get(), pcm->data.data(), pcm->data.size(), &error) < 0) {
    return fail(fmt::format("the sound could not be played: {}", pa_strerror(error)));
  }
  if (pa_simple_drain(stream.get(), &error) < 0) {
    return fail(fmt::format("the sound could not be played: {}", pa_strerror(error)));
  }
  return {};
}

}  // namespace zembra::sound_output
