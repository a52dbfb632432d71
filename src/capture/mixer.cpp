#include "capture/mixer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

namespace zembra {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassPeriod = 10ms;
// How long one wait for the pipe lasts before the stop flag is looked at again.
constexpr int kWritePollMs = 100;
constexpr std::size_t kInitialOutputBytes = 38400;

float clamp_sample(float x) { return std::min(1.0f, std::max(-1.0f, x)); }

static_assert(std::endian::native == std::endian::little, "the audio pipe carries little-endian floats");

// Appends 32-bit floats at a cursor into the output buffer.
struct F32Writer {
  std::uint8_t* at;
  void put(float v) {
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  }
};

// Takes this pass's share of one source into its bus. Called with the list's lock held.
void pull_source(AudioSource& source, std::vector<float>& bus) {
  SampleQueue& queue = *source.queue;
  std::lock_guard guard(queue.mutex);
  auto& samples = queue.samples;
  if (samples.size() > kDropAboveSamples) {
    std::size_t drop = (samples.size() & ~std::size_t{1}) - kPrerollSamples;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // The length after the drop: the pull must never reach past what the queue still holds.
  std::size_t length = samples.size();
  if (!source.primed) {
    if (length < kPrerollSamples) return;
    source.primed = true;
  }
  std::size_t count = std::min(length, bus.size());
  const float gain = source.gain;
  auto it = samples.begin();
  for (std::size_t i = 0; i < count; ++i, ++it) bus[i] += *it * gain;
  samples.erase(samples.begin(), it);
  if (length <= bus.size()) source.primed = false;
}

enum class WriteResult { Done, Failed, Stopped };

// Writes all of `bytes` to the non-blocking pipe, waiting at most one poll period at a time so that a stop
// request is seen even while FFmpeg is not reading.
WriteResult write_all(int fd, std::span<const std::uint8_t> bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return WriteResult::Failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteResult::Failed;
    while (true) {
      if (stop.load()) return WriteResult::Stopped;
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, kWritePollMs);
      if (ready < 0 && errno != EINTR) return WriteResult::Failed;
      if (ready > 0) {
        if (p.revents & (POLLERR | POLLNVAL)) return WriteResult::Failed;
        break;  // writable, or hung up: the next write tells which
      }
    }
  }
  return WriteResult::Done;
}

}  // namespace

std::uint64_t frames_due(double elapsed_seconds) {
  if (!(elapsed_seconds > 0.0)) return 0;
  double frames = elapsed_seconds * kMixRate;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (frames >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void mix_pass(SourceList& sources, std::uint64_t frames, bool six_channels, MixScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(frames);
  scratch.apps.assign(2 * n, 0.0f);
  scratch.mic.assign(2 * n, 0.0f);
  {
    std::lock_guard list_guard(sources.mutex);
    for (AudioSource& source : sources.sources) {
      pull_source(source, source.name == "mic" ? scratch.mic : scratch.apps);
    }
  }

  auto& out = scratch.out;
  out.clear();
  const float* a = scratch.apps.data();
  const float* m = scratch.mic.data();
  if (six_channels) {
    out.resize(n * 6 * sizeof(float));
    F32Writer w{out.data()};
    for (std::size_t i = 0; i < n; ++i) {
      float al = a[2 * i], ar = a[2 * i + 1], ml = m[2 * i], mr = m[2 * i + 1];
      w.put(clamp_sample(al + ml));
      w.put(clamp_sample(ar + mr));
      w.put(clamp_sample(al));
      w.put(clamp_sample(ar));
      w.put(clamp_sample(ml));
      w.put(clamp_sample(mr));
    }
  } else {
    out.resize(n * 2 * sizeof(float));
    F32Writer w{out.data()};
    for (std::size_t i = 0; i < 2 * n; ++i) w.put(clamp_sample(a[i] + m[i]));
  }
}

void mix_audio_loop(StopFlag stop, std::shared_ptr<SourceList> sources, proc::UniqueFd ffmpeg_stdin,
                    bool six_channels) {
  // FFmpeg may be gone by the next write; that must be an error value here, not the end of the app.
  proc::ignore_sigpipe();
  int flags = ::fcntl(ffmpeg_stdin.get(), F_GETFL);
  if (flags >= 0) ::fcntl(ffmpeg_stdin.get(), F_SETFL, flags | O_NONBLOCK);

  MixScratch scratch;
  scratch.out.reserve(kInitialOutputBytes);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t frames_written = 0;
  while (!stop->load()) {
    std::this_thread::sleep_for(kPassPeriod);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t due = frames_due(elapsed);
    if (due <= frames_written) continue;
    mix_pass(*sources, due - frames_written, six_channels, scratch);
    if (write_all(ffmpeg_stdin.get(), scratch.out, *stop) != WriteResult::Done) break;
    frames_written = due;
  }
  // Returning closes the pipe: the end of FFmpeg's sound input.
}

}  // namespace zembra
