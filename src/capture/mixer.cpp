#include "capture/mixer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace zembra {

namespace {

using namespace std::chrono_literals;

// How long one wait for the pipe lasts before the stop request is looked at again.
constexpr int kWritePollMs = 100;
// FFmpeg opens the sound input before the screen and waits for its first packet (1024 frames of raw sound),
// so the first pass comes this soon after the origin, long before the delay, with kHead of the timeline's
// start. No source has sound from then yet (each is still connecting to the sound server), so it is silence
// written early, and the passes after it wait out the delay as usual.
constexpr auto kFirstPass = 20ms;
constexpr auto kHead = 50ms;

float clamp_sample(float x) { return std::min(1.0f, std::max(-1.0f, x)); }

static_assert(std::endian::native == std::endian::little, "the audio pipe carries little-endian floats");

std::int64_t frames_in(AudioClock::duration d) {
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count() * kMixRate));
}

constexpr std::int64_t kToleranceFrames = kPlacementTolerance.count() * kMixRate / 1000;

// Keeps the worst lag of a placed source over a few passes; false when it has drifted out of place.
bool still_in_place(SourcePlacement& p, std::int64_t lag) {
  p.worst_lag = p.lag_passes == 0 ? lag : std::max(p.worst_lag, lag);
  if (++p.lag_passes < kPlacementPasses) return true;
  bool in_place = std::llabs(p.worst_lag) <= kToleranceFrames;
  p.lag_passes = 0;
  return in_place;
}

// Places one source on this pass's window and says which of its frames the window takes. Called with the list's
// lock held.
SourceShare place_source(AudioSource& source, const MixWindow& window) {
  SampleQueue& queue = *source.queue;
  std::lock_guard guard(queue.mutex);
  SampleRing& ring = queue.ring;
  SourcePlacement& p = source.placement;
  const auto n = static_cast<std::size_t>(window.frames);
  std::size_t held = ring.size() / 2;
  if (held == 0) {
    p.placed = false;  // silent at once; what comes next is placed by its own time
    return {};
  }
  // When the queue's oldest frame was played, counted back from the capture of its newest one. Positive lag:
  // the oldest frame is older than the window's first.
  auto front_at = queue.newest_at - std::chrono::duration_cast<AudioClock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(held) / kMixRate));
  std::int64_t lag = frames_in(window.first - front_at);
  if (p.placed && !still_in_place(p, lag)) p.placed = false;

  std::size_t offset = 0;
  if (!p.placed) {
    if (lag > 0) ring.drop_front(2 * std::min<std::size_t>(static_cast<std::size_t>(lag), held));
    else offset = static_cast<std::size_t>(std::min<std::int64_t>(-lag, static_cast<std::int64_t>(n)));
    if (ring.size() == 0 || offset >= n) return {};  // nothing of it belongs in this window yet
    p = SourcePlacement{.placed = true};
  }
  std::size_t wanted = n - offset;
  std::size_t taken = std::min(ring.size() / 2, wanted);
  if (taken < wanted) p.placed = false;  // runs dry: the rest of the window stays silent
  return SourceShare{offset, taken};
}

// Adds what `share` gives to the block of frames [begin, begin + count) of the window into `bus`.
void take_block(AudioSource& source, const SourceShare& share, std::size_t begin, std::size_t count, float* bus) {
  std::size_t from = std::max(begin, share.offset);
  std::size_t to = std::min(begin + count, share.offset + share.frames);
  if (from >= to) return;
  std::lock_guard guard(source.queue->mutex);
  source.queue->ring.take_front_into(bus + 2 * (from - begin), 2 * (to - from), source.gain);
}

// Writes `count` frames of the buses into `out`. A constant count lets the compiler use vector instructions.
inline void interleave(float* __restrict a, float* __restrict m, float* __restrict sum, std::size_t count,
                       bool six_channels, float* __restrict out) {
  for (std::size_t i = 0; i < 2 * count; ++i) sum[i] = clamp_sample(a[i] + m[i]);
  if (!six_channels) {
    std::memcpy(out, sum, 2 * count * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < 2 * count; ++i) a[i] = clamp_sample(a[i]);
  for (std::size_t i = 0; i < 2 * count; ++i) m[i] = clamp_sample(m[i]);
  // Each stereo pair moves as one 8-byte unit: mix, applications, microphone.
  constexpr std::size_t kPair = 2 * sizeof(float);
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (std::size_t f = 0; f < count; ++f, o += 3 * kPair) {
    std::memcpy(o, sum + 2 * f, kPair);
    std::memcpy(o + kPair, a + 2 * f, kPair);
    std::memcpy(o + 2 * kPair, m + 2 * f, kPair);
  }
}

enum class WriteResult { Done, Failed, Stopped };

// Waits until the pipe has room (Done) or is gone (Done too: the next write tells), one poll period at a time
// so that a stop request is seen even while FFmpeg is not reading.
WriteResult wait_writable(int fd, const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return WriteResult::Stopped;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, kWritePollMs);
    if (ready < 0 && errno != EINTR) return WriteResult::Failed;
    if (ready > 0) return p.revents & (POLLERR | POLLNVAL) ? WriteResult::Failed : WriteResult::Done;
  }
}

// Writes all of `bytes` to the non-blocking pipe, waiting at most one poll period at a time so that a stop
// request is seen even while FFmpeg is not reading.
WriteResult write_all(int fd, std::span<const std::uint8_t> bytes, const std::stop_token& stop) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return WriteResult::Failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteResult::Failed;
    WriteResult ready = wait_writable(fd, stop);
    if (ready != WriteResult::Done) return ready;
  }
  return WriteResult::Done;
}

// FFmpeg's sound input. The frames are mixed straight into a ring of pages that the pipe then refers to
// (vmsplice), so the kernel copies nothing on the way in; a part of the ring is mixed into again only once the
// pipe's reader has taken every byte in it. Where that cannot be (not a pipe, a reader far behind, a pass larger
// than the ring) the frames go through write() from a buffer of their own, as before.
class SoundPipe {
 public:
  // Room for four periods of six channels.
  static constexpr std::size_t kRingBytes = std::size_t{1} << 20;

  explicit SoundPipe(int fd) : fd_(fd) {
    // Mapped rather than taken from the heap: at the end the pipe may still refer to its pages, which then stay
    // the pipe's alone instead of being handed to another allocation.
    void* ring = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring != MAP_FAILED) ring_ = static_cast<std::byte*>(ring);
  }
  ~SoundPipe() {
    if (ring_) ::munmap(ring_, kRingBytes);
  }
  SoundPipe(const SoundPipe&) = delete;
  SoundPipe& operator=(const SoundPipe&) = delete;

  // Where the next `floats` samples are to be mixed: a part of the ring the reader is done with, or empty.
  std::span<float> place(std::size_t floats) {
    const std::size_t need = floats * sizeof(float);
    if (!ring_ || !splice_ || need > kRingBytes) return {};
    std::size_t pos = pos_, previous = previous_lap_;
    if (pos + need > kRingBytes) {
      previous = pos;
      pos = 0;
    }
    if (previous > 0) {
      // The pipe holds the newest `queued` bytes written. The newest byte of the previous lap that the new part
      // covers had this many bytes written after it.
      std::size_t after = pos + need >= previous ? pos : previous - need;
      int queued = 0;
      if (::ioctl(fd_, FIONREAD, &queued) != 0 || static_cast<std::size_t>(queued) > after) return {};
    }
    pos_ = pos;
    previous_lap_ = previous;
    return {reinterpret_cast<float*>(ring_ + pos), floats};
  }

  // Hands `frames` to the pipe: spliced when they lie in the ring, else written.
  WriteResult send(std::span<const float> frames, const std::stop_token& stop) {
    auto bytes = std::as_bytes(frames);
    const bool in_ring = ring_ && bytes.data() == ring_ + pos_;
    if (in_ring) pos_ += bytes.size();
    if (!in_ring || !splice_) {
      return write_all(fd_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, stop);
    }
    while (!bytes.empty()) {
      iovec part{const_cast<std::byte*>(bytes.data()), bytes.size()};
      ssize_t n = ::vmsplice(fd_, &part, 1, SPLICE_F_NONBLOCK);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EBADF || errno == EINVAL || errno == ENOSYS)) {
        splice_ = false;  // not a pipe: write from now on
        return write_all(fd_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, stop);
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return WriteResult::Failed;
      if (errno == EINTR) continue;
      WriteResult ready = wait_writable(fd_, stop);
      if (ready != WriteResult::Done) return ready;
    }
    return WriteResult::Done;
  }

 private:
  int fd_;
  std::byte* ring_ = nullptr;
  bool splice_ = true;
  std::size_t pos_ = 0;           // where the current lap goes on
  std::size_t previous_lap_ = 0;  // how far the previous lap went; 0 before the first lap ends
};

timespec to_timespec(AudioClock::time_point t) {
  auto since = t.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// The mixer's one timer on the monotonic clock (the steady clock's own): first at `first`, then every period.
proc::UniqueFd start_timer(AudioClock::time_point first) {
  proc::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!timer) return timer;
  itimerspec spec{};
  spec.it_value = to_timespec(first);
  spec.it_interval = to_timespec(AudioClock::time_point(kMixPeriod));
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) timer.reset();
  return timer;
}

// Sleeps until the next period; false when the timer cannot be read.
bool wait_for_tick(int timer) {
  std::uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(timer, &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::uint64_t frames_due(double elapsed_seconds) {
  if (!(elapsed_seconds > 0.0)) return 0;
  double frames = elapsed_seconds * kMixRate;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (frames >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void mix_pass(SourceList& sources, const MixWindow& window, bool six_channels, MixScratch& scratch,
              std::span<float> out) {
  const std::size_t n = static_cast<std::size_t>(window.frames);
  const std::size_t channels = six_channels ? 6 : 2;
  std::lock_guard list_guard(sources.mutex);
  scratch.shares.clear();
  for (AudioSource& source : sources.sources) scratch.shares.push_back(place_source(source, window));

  // Block by block, so that the buses never leave the first-level cache; the frames are built as floats, which
  // on this (little-endian) machine are already the pipe's bytes.
  for (std::size_t begin = 0; begin < n; begin += kMixBlock) {
    const std::size_t count = std::min(kMixBlock, n - begin);
    scratch.apps.fill(0.0f);
    scratch.mic.fill(0.0f);
    for (std::size_t i = 0; i < sources.sources.size(); ++i) {
      AudioSource& source = sources.sources[i];
      float* bus = source.name == "mic" ? scratch.mic.data() : scratch.apps.data();
      take_block(source, scratch.shares[i], begin, count, bus);
    }
    float* o = out.data() + begin * channels;
    if (count == kMixBlock) {
      interleave(scratch.apps.data(), scratch.mic.data(), scratch.sum.data(), kMixBlock, six_channels, o);
    } else {
      interleave(scratch.apps.data(), scratch.mic.data(), scratch.sum.data(), count, six_channels, o);
    }
  }
  scratch.out = std::as_bytes(out.first(n * channels));
}

void mix_pass(SourceList& sources, const MixWindow& window, bool six_channels, MixScratch& scratch) {
  scratch.frames.resize(static_cast<std::size_t>(window.frames) * (six_channels ? 6 : 2));
  mix_pass(sources, window, six_channels, scratch, scratch.frames);
}

void mix_audio_loop(std::stop_token stop, std::shared_ptr<SourceList> sources, proc::UniqueFd ffmpeg_stdin,
                    bool six_channels, AudioClock::time_point origin) {
  // FFmpeg may be gone by the next write; that must be an error value here, not the end of the app.
  proc::ignore_sigpipe();
  int flags = ::fcntl(ffmpeg_stdin.get(), F_GETFL);
  if (flags >= 0) ::fcntl(ffmpeg_stdin.get(), F_SETFL, flags | O_NONBLOCK);
  const AudioClock::time_point start = origin + kMixDelay;
  proc::UniqueFd timer = start_timer(origin + kFirstPass);
  if (!timer) return;

  MixScratch scratch;
  SoundPipe pipe(ffmpeg_stdin.get());
  const std::size_t channels = six_channels ? 6 : 2;
  std::uint64_t frames_written = 0;
  const std::uint64_t head = frames_due(std::chrono::duration<double>(kHead).count());
  while (wait_for_tick(timer.get()) && !stop.stop_requested()) {
    double elapsed = std::chrono::duration<double>(AudioClock::now() - start).count();
    std::uint64_t due = std::max(frames_due(elapsed), head);
    if (due <= frames_written) continue;
    MixWindow window{origin + std::chrono::duration_cast<AudioClock::duration>(std::chrono::duration<double>(
                                  static_cast<double>(frames_written) / kMixRate)),
                     due - frames_written};
    std::span<float> place = pipe.place(static_cast<std::size_t>(window.frames) * channels);
    if (place.empty()) mix_pass(*sources, window, six_channels, scratch);
    else mix_pass(*sources, window, six_channels, scratch, place);
    auto frames = std::span(reinterpret_cast<const float*>(scratch.out.data()), scratch.out.size() / sizeof(float));
    if (pipe.send(frames, stop) != WriteResult::Done) break;
    frames_written = due;
  }
  // Returning closes the pipe: the end of FFmpeg's sound input.
}

}  // namespace zembra
