// The microphone thread: keeps one input device open and feeds the mixer's "mic" source with 48 kHz stereo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/audio_source.h"
#include "platform/audio.h"

namespace zembra {

// The text before a sound-server source name in `mic_device` and in the microphone list.
inline constexpr std::string_view kMicIdPrefix = "pulse:";

// Turns what a device delivers (any rate, any channel count, one of four sample formats) into 48 kHz interleaved
// stereo by linear interpolation between neighbouring input frames. Output lags the input by up to one input
// frame; the first output frame is silence. Above 48 kHz input frames are skipped without filtering.
struct Resampler {
  audio::SampleFormat format = audio::SampleFormat::F32;
  std::uint32_t channels = 1;  // at least 1
  double step = 1.0;           // input frames per output frame
  double position = 0.0;
  float previous_left = 0.0f;
  float previous_right = 0.0f;
  std::vector<float> frame;          // the input frame being collected; it may span two callbacks
  std::vector<float> output;         // one callback's output, reused
  std::vector<std::uint8_t> partial; // bytes of a sample split between two callbacks
};

Resampler make_resampler(const audio::StreamFormat& format);

// The stream's data callback: converts `bytes`, whose newest sample was captured at `newest`, and appends one
// callback's output to `queue` under its lock.
void on_input_samples(Resampler& state, std::span<const std::uint8_t> bytes, SampleQueue& queue,
                      AudioClock::time_point newest = AudioClock::now());

// The thread body: returns when `stop` is requested. `mic_device` empty means the default input. Between
// changes it sleeps: the sound server tells it when the stream fails, a device comes or goes, or the default
// input changes.
void mic_thread(std::string mic_device, std::stop_token stop, std::shared_ptr<SampleQueue> queue);

}  // namespace zembra
