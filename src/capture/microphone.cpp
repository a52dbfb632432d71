/*
 * Captures a microphone from the sound server into the mixer's sample queue, converting each
 * sample format to float and resampling to stereo at kMixRate. mic_thread loops: it opens the
 * chosen or the default device, starts its stream, then sleeps on a Wake until the stream fails,
 * the device list changes, or a few seconds pass, and it reopens when the device is lost or should
 * be switched. The data callback feeds on_input_samples with a Resampler it shares by pointer; the
 * error callback sets a shared lost flag and pokes the wake.
 */
#include "capture/microphone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include "capture/mixer.h"
#include "core/log.h"

namespace zembra {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryAfter = 2s;
constexpr std::chrono::milliseconds kMicLookEvery = 3s;

std::size_t sample_bytes(audio::SampleFormat f) {
  switch (f) {
    case audio::SampleFormat::F32: return 4;
    case audio::SampleFormat::U8: return 1;
    case audio::SampleFormat::I16: return 2;
    case audio::SampleFormat::I32: return 4;
  }
  return 4;
}

float convert_sample(audio::SampleFormat f, const std::uint8_t* p) {
  switch (f) {
    case audio::SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    // U8 centres on 128 and is scaled by 1/128: 0 gives -1.0, and 255 gives 0.9921875.
    case audio::SampleFormat::U8: return (static_cast<float>(*p) - 128.0f) * 0.0078125f;
    case audio::SampleFormat::I16: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      // Divided by 32768, so -32768 maps to exactly -1.0.
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case audio::SampleFormat::I32: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
  }
  return 0.0f;
}

// Linear interpolation between the previous frame and this one: position is the output's place
// between them, in input frames, and step is input rate over mix rate. With step 0.5, each input
// frame gives two output frames, at p and p + 0.5.
void push_sample(Resampler& r, float x) {
  r.frame.push_back(x);
  // Nothing happens until a whole frame of channels has arrived.
  if (r.frame.size() < r.channels) return;
  float left = r.frame[0];
  // Mono goes to both sides; channels beyond the second are dropped.
  float right = r.channels == 1 ? r.frame[0] : r.frame[1];
  r.frame.clear();
  while (r.position < 1.0) {
    auto p = static_cast<float>(r.position);
    r.output.push_back(r.previous_left + (left - r.previous_left) * p);
    r.output.push_back(r.previous_right + (right - r.previous_right) * p);
    r.position += r.step;
  }
  // The overshoot carries into the next frame's interval.
  r.position -= 1.0;
  r.previous_left = left;
  r.previous_right = right;
}

struct OpenedMic {
  // Kept alongside the stream and reset after it at teardown.
  std::shared_ptr<audio::Connection> connection;
  std::unique_ptr<audio::InputStream> stream;
  std::optional<std::string> raw_id;
  std::string name;
};

std::string mic_id(const std::string& raw_id) { return std::string(kMicIdPrefix) + raw_id; }

std::optional<audio::InputDevice> find_input_device_by_id(audio::Connection& connection, const std::string& id) {
  auto devices = audio::input_devices(connection);
  if (!devices) return std::nullopt;
  for (auto& d : *devices)
    if (mic_id(d.raw_id) == id) return std::move(d);
  return std::nullopt;
}

std::optional<std::string> default_raw_id(audio::Connection& connection) {
  auto d = audio::default_input(connection);
  if (!d || !*d) return std::nullopt;
  return (*d)->raw_id;
}

void on_stream_error(std::atomic<bool>& lost, const audio::StreamError& error) {
  // A data gap is neither logged nor treated as a loss.
  if (error.kind == audio::StreamErrorKind::DataGap) return;
  log_fmt("[audio] microphone error: {}", error.text);
  lost.store(true);
}

// Opens the device and watches the server, so that `wake` is poked when the stream fails, a device comes or
// goes, or the default input changes: the thread sleeps until one of those happens.
Result<OpenedMic> open_microphone(std::shared_ptr<SampleQueue> queue, std::shared_ptr<std::atomic<bool>> lost,
                                  const std::string& mic_device, std::shared_ptr<Wake> wake) {
  auto connection = TRY(audio::connect());
  // The watch is set before any device is chosen, so a change during the rest of the open still
  // pokes the thread.
  TRY_VOID(audio::watch(*connection, audio::Watch::InputDevices, [wake] { wake->poke(); }));
  std::optional<audio::InputDevice> device;
  if (!mic_device.empty()) {
    device = find_input_device_by_id(*connection, mic_device);
    if (!device) log_line("[audio] chosen microphone isn't plugged in, using the default one");
  }
  if (!device) {
    auto d = audio::default_input(*connection);
    if (d && *d) device = std::move(**d);
  }
  // Neither the chosen device nor a default: mic_thread logs this and retries after two seconds.
  if (!device) return fail("no microphone");

  auto format = TRY(audio::input_format(*connection, device->raw_id));
  // Shared with the data callback, so the Resampler lives as long as the stream.
  auto state = std::make_shared<Resampler>(make_resampler(format));
  audio::InputCallbacks callbacks{
      .data = [state, queue](std::span<const std::uint8_t> bytes,
                             audio::SampleTime newest) { on_input_samples(*state, bytes, *queue, newest); },
      .error =
          [lost, wake](const audio::StreamError& e) {
            on_stream_error(*lost, e);
            wake->poke();
          },
  };
  auto stream = TRY(audio::build_input_stream(connection, device->raw_id, format, std::move(callbacks)));
  // A device without a description is named by its server name.
  std::string name = device->name.empty() ? device->raw_id : device->name;
  return OpenedMic{std::move(connection), std::move(stream), device->raw_id, std::move(name)};
}

// Waits before the next attempt; true when a stop request ended the wait.
bool wait_to_retry(std::stop_token stop) {
  Wake never;
  // A Wake that nothing pokes, so this waits the full two seconds unless a stop is requested.
  never.wait(stop, std::chrono::duration_cast<std::chrono::milliseconds>(kRetryAfter));
  return stop.stop_requested();
}

// Whether the device in use should be given up for another one; logs the reason.
bool should_switch(OpenedMic& mic, const std::string& mic_device) {
  // The chosen device is in use: stay on it.
  if (!mic_device.empty() && mic.raw_id && mic_id(*mic.raw_id) == mic_device) return false;
  // The chosen device is configured but not in use: switch back as soon as it is listed.
  if (!mic_device.empty() && find_input_device_by_id(*mic.connection, mic_device)) {
    log_line("[audio] chosen microphone is back, switching to it");
    return true;
  }
  // Otherwise the default is followed: a default that changed, or that is gone, gives a switch.
  auto current = default_raw_id(*mic.connection);
  if (current != mic.raw_id) {
    log_line("[audio] default microphone changed, switching");
    return true;
  }
  return false;
}

}  // namespace

Resampler make_resampler(const audio::StreamFormat& format) {
  Resampler r;
  r.format = format.format;
  // At least one channel, so push_sample can complete a frame.
  r.channels = std::max<std::uint32_t>(format.channels, 1);
  // An unknown rate of 0 passes samples through at step 1.0.
  r.step = format.rate > 0 ? static_cast<double>(format.rate) / kMixRate : 1.0;
  r.frame.reserve(std::max<std::size_t>(r.channels, 8));
  return r;
}

void on_input_samples(Resampler& state, std::span<const std::uint8_t> bytes, SampleQueue& queue,
                      AudioClock::time_point newest) {
  // Cleared first, so the queue gets only this call's samples.
  state.output.clear();
  const std::size_t size = sample_bytes(state.format);
  // A sample split across calls is completed first: with I16 and one byte left over, one byte is
  // taken from here.
  if (!state.partial.empty()) {
    std::size_t take = std::min(size - state.partial.size(), bytes.size());
    state.partial.insert(state.partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (state.partial.size() == size) {
      push_sample(state, convert_sample(state.format, state.partial.data()));
      state.partial.clear();
    }
  }
  while (bytes.size() >= size) {
    push_sample(state, convert_sample(state.format, bytes.data()));
    bytes = bytes.subspan(size);
  }
  // Fewer bytes than a sample wait for the next call.
  state.partial.assign(bytes.begin(), bytes.end());

  queue.push(state.output, newest);
}

void mic_thread(std::string mic_device, std::stop_token stop, std::shared_ptr<SampleQueue> queue) {
  std::string last_open_error;
  while (!stop.stop_requested()) {
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto wake = std::make_shared<Wake>();
    auto opened = open_microphone(queue, lost, mic_device, wake);
    if (!opened) {
      // Only a new error text is logged, so a device that stays missing logs once.
      if (opened.error() != last_open_error) {
        log_fmt("[audio] microphone unavailable: {}", opened.error());
        last_open_error = opened.error();
      }
      if (wait_to_retry(stop)) return;
      continue;
    }
    if (auto started = opened->stream->start(); !started) {
      log_fmt("[audio] could not start microphone: {}", started.error());
      opened->stream.reset();
      if (wait_to_retry(stop)) return;
      continue;
    }
    log_fmt("[audio] microphone -> {}", opened->name);

    // Nothing to do until the stream fails or the server's devices change; the devices are also looked at every
    // few seconds, should a word of a change never come.
    while (!stop.stop_requested()) {
      // Returns on a poke, a stop, or after three seconds.
      wake->wait(stop, kMicLookEvery);
      if (stop.stop_requested()) break;
      if (lost->load()) {
        log_line("[audio] microphone lost, reconnecting");
        break;
      }
      if (should_switch(*opened, mic_device)) break;
    }

    // Tear down: no callback runs once the stream is gone, so the queue stays empty for the next device.
    opened->stream.reset();
    opened->connection.reset();
    queue->clear();
    // Cleared so that a later failure to open is logged even when its text repeats.
    last_open_error.clear();
  }
}

}  // namespace zembra
