#include "capture/mixer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"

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
constexpr std::uint64_t kGiveUpFrames = kLateGiveUp.count() * kMixRate / 1000;

std::string_view label_of(const AudioSource& source) { return source.label.empty() ? source.name : source.label; }

// Keeps the worst lag of a placed source over a few passes; false when it has drifted out of place.
bool still_in_place(SourcePlacement& p, std::int64_t lag) {
  p.worst_lag = p.lag_passes == 0 ? lag : std::max(p.worst_lag, lag);
  if (++p.lag_passes < kPlacementPasses) return true;
  bool in_place = std::llabs(p.worst_lag) <= kToleranceFrames;
  p.lag_passes = 0;
  return in_place;
}

// Takes this pass's share of one source into its bus. Called with the list's lock held.
FilledFrames pull_source(AudioSource& source, const MixWindow& window, std::vector<float>& bus) {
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
  // Stamps that come right again end the correction.
  if (lag < p.correction) p.correction = std::max<std::int64_t>(lag, 0);
  lag -= p.correction;
  if (p.placed && !still_in_place(p, lag)) p.placed = false;

  std::size_t offset = 0;
  if (!p.placed) {
    if (lag > 0) {
      auto late = std::min<std::size_t>(static_cast<std::size_t>(lag), held);
      if (late == held && p.late_in_row >= kGiveUpFrames) {
        log_fmt("[audio] {}'s sound comes {} ms later than its timing says: it is placed by its arrival",
                label_of(source), (p.correction + lag) * 1000 / kMixRate);
        p.correction += lag;
      } else {
        ring.drop_front(2 * late);
        const auto before_sound = static_cast<std::size_t>(
            std::clamp<std::int64_t>(frames_in(window.sound_from - front_at), 0, static_cast<std::int64_t>(late)));
        late -= before_sound;
        queue.late_frames += late;
        queue.totals.late += late;
        // A window that got nothing of it because all it had was too old; a backlog dropped once is not that.
        if (ring.size() == 0) p.late_in_row += n;
      }
    } else {
      offset = static_cast<std::size_t>(std::min<std::int64_t>(-lag, static_cast<std::int64_t>(n)));
    }
    if (ring.size() == 0 || offset >= n) return {};  // nothing of it belongs in this window yet
    p = SourcePlacement{.placed = true, .correction = p.correction};
  }
  std::size_t wanted = n - offset;
  std::size_t taken = std::min(ring.size() / 2, wanted);
  ring.take_front_into(bus.data() + 2 * offset, 2 * taken, source.gain);
  queue.totals.mixed += taken;
  if (taken < wanted) p.placed = false;  // ran dry: the rest of the window stays silent
  return {offset, taken};
}

// How many frames of a window the filled stretches cover together.
std::size_t covered_frames(std::vector<FilledFrames>& filled) {
  std::sort(filled.begin(), filled.end(),
            [](const FilledFrames& a, const FilledFrames& b) { return a.first < b.first; });
  std::size_t covered = 0;
  std::size_t end = 0;
  for (const auto& f : filled) {
    std::size_t from = std::max(f.first, end);
    std::size_t to = f.first + f.count;
    if (to > from) covered += to - from;
    end = std::max(end, to);
  }
  return covered;
}

std::string counts_text(std::string_view label, std::uint64_t pushed, std::uint64_t late, std::uint64_t overflowed) {
  std::uint64_t lost = late + overflowed;
  std::string text = fmt::format("{} {} frames pushed, {} lost", label, pushed, lost);
  if (lost > 0) text += fmt::format(" ({} too late, {} overflowed)", late, overflowed);
  return text;
}

std::string totals_text(std::string_view label, const SourceTotals& t) {
  std::uint64_t lost = t.late + t.overflowed;
  std::string text = fmt::format("{} {} frames pushed, {} mixed, {} lost", label, t.pushed, t.mixed, lost);
  if (lost > 0) text += fmt::format(" ({} too late, {} overflowed)", t.late, t.overflowed);
  return text;
}

enum class WriteResult { Done, Failed, Stopped };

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
    while (true) {
      if (stop.stop_requested()) return WriteResult::Stopped;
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

// Writes what the pipe takes now, without waiting: how many bytes, or none when the pipe failed (FFmpeg gone).
std::optional<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return done;
}

// The sound FFmpeg has not taken yet. FFmpeg reads its sound input only once it has opened the screen grab and
// its encoder, which on a busy machine takes seconds after the pipe is full; a mixer that waited for it meanwhile
// would leave every source's queue to overflow, and those seconds of the game's sound would never reach the
// recording. So the mixer keeps its pace and holds what the pipe cannot take, up to a limit; past it, it waits
// for FFmpeg.
struct Backlog {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;  // the bytes before it are written
  std::size_t limit = 0;
  std::size_t bytes_per_second = 0;
  double most_seconds = 0;  // the most held since it was last empty

  std::size_t size() const { return bytes.size() - at; }
};

// Writes `bytes` after the backlog, holding what the pipe cannot take now.
WriteResult send_sound(int fd, Backlog& backlog, std::span<const std::uint8_t> bytes, const std::stop_token& stop) {
  if (backlog.size() > 0) {
    auto n = write_some(fd, std::span<const std::uint8_t>(backlog.bytes).subspan(backlog.at));
    if (!n) return WriteResult::Failed;
    backlog.at += *n;
  }
  if (backlog.size() == 0) {
    if (backlog.most_seconds >= 1.0) {
      log_fmt("[audio] ffmpeg took its sound input late: up to {:.1f} s of sound was held for it",
              backlog.most_seconds);
    }
    backlog.bytes.clear();
    backlog.at = 0;
    backlog.most_seconds = 0;
    auto n = write_some(fd, bytes);
    if (!n) return WriteResult::Failed;
    bytes = bytes.subspan(*n);
  }
  if (bytes.empty()) return WriteResult::Done;
  if (backlog.at > backlog.bytes.size() / 2) {
    backlog.bytes.erase(backlog.bytes.begin(), backlog.bytes.begin() + static_cast<std::ptrdiff_t>(backlog.at));
    backlog.at = 0;
  }
  backlog.bytes.insert(backlog.bytes.end(), bytes.begin(), bytes.end());
  backlog.most_seconds = std::max(backlog.most_seconds, static_cast<double>(backlog.size()) /
                                                            static_cast<double>(backlog.bytes_per_second));
  if (backlog.size() <= backlog.limit) return WriteResult::Done;
  std::size_t excess = backlog.size() - backlog.limit;
  auto written = write_all(fd, std::span<const std::uint8_t>(backlog.bytes).subspan(backlog.at, excess), stop);
  if (written == WriteResult::Done) backlog.at += excess;
  return written;
}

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

AudioClock::duration duration_of_frames(std::int64_t frames) {
  return std::chrono::duration_cast<AudioClock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / kMixRate));
}

std::int64_t whole_ms(AudioClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The wait grows at once to what the latest sound needed, and shrinks back slowly, never below what the sound
// needs now.
void follow_lateness(MixPace& pace, AudioClock::duration latest, AudioClock::time_point now) {
  const AudioClock::duration needed = latest + kMixWaitMargin;
  const AudioClock::duration since_last_pass = pace.passed_at == AudioClock::time_point{} ? AudioClock::duration{}
                                                                                         : now - pace.passed_at;
  pace.passed_at = now;
  if (needed >= pace.wait) {
    pace.wait = std::min<AudioClock::duration>(needed, kMixWaitMost);
    pace.needed_at = now;
  } else if (now - pace.needed_at >= kMixWaitCalm && pace.wait > kMixDelay) {
    auto shrink = std::chrono::duration_cast<AudioClock::duration>(
        std::chrono::duration<double>(since_last_pass) * (std::chrono::duration<double>(kMixWaitShrink).count()));
    pace.wait = std::max<AudioClock::duration>({pace.wait - shrink, needed, kMixDelay});
  }
  if (pace.wait >= pace.logged + 250ms) {
    log_fmt("[audio] sound comes up to {} ms after it was played: the mixer waits {} ms for it", whole_ms(latest),
            whole_ms(pace.wait));
    pace.logged = pace.wait;
  } else if (pace.wait == AudioClock::duration(kMixDelay) && pace.logged > pace.wait) {
    log_fmt("[audio] the mixer's wait is back to {} ms", whole_ms(pace.wait));
    pace.logged = pace.wait;
  }
}

void wait_the_most(MixPace& pace, AudioClock::time_point now) {
  pace.wait = kMixWaitMost;
  pace.needed_at = now;
  if (pace.logged < pace.wait) {
    log_fmt("[audio] a source stalled for longer than {} ms: the mixer waits {} ms for late sound",
            whole_ms(kMixWaitMost), whole_ms(pace.wait));
    pace.logged = pace.wait;
  }
}

}  // namespace

std::uint64_t frames_to_mix(MixPace& pace, SourceList& sources, AudioClock::time_point origin, std::uint64_t written,
                            AudioClock::time_point now) {
  AudioClock::duration latest{};
  std::optional<std::uint64_t> supplied;  // how far from the origin every steadily playing source has delivered
  {
    std::lock_guard list_guard(sources.mutex);
    for (AudioSource& source : sources.sources) {
      SampleQueue& queue = *source.queue;
      std::lock_guard guard(queue.mutex);
      // A source placed by its arrival is as late as its stamps say less what they are known to be off by.
      latest = std::max(latest, queue.latest_arrival - duration_of_frames(source.placement.correction));
      queue.latest_arrival = {};
      // A placed source's oldest queued frame is the next one to write.
      if (source.placement.placed && !queue.idle) {
        const std::uint64_t delivered = written + queue.ring.size() / 2;
        supplied = std::min(supplied.value_or(delivered), delivered);
      }
    }
  }
  follow_lateness(pace, latest, now);
  auto seconds_before = [&](AudioClock::duration wait) {
    return frames_due(std::chrono::duration<double>(now - origin - wait).count());
  };
  std::uint64_t due = seconds_before(pace.wait);
  if (supplied && *supplied < due) {
    // A source that stalls for longer than the mixer waits at the most is given up on, and the wait grows to
    // its most: the rest of what the source played meanwhile may still come in time.
    const std::uint64_t most = seconds_before(kMixWaitMost);
    if (*supplied < most) wait_the_most(pace, now);
    due = std::max(*supplied, most);
  }
  due = std::max({due, written, frames_due(std::chrono::duration<double>(kHead).count())});
  sources.written_behind_ms = whole_ms(now - origin - duration_of_frames(static_cast<std::int64_t>(due)));
  return due - written;
}

std::string source_counts_line(SourceList& sources) {
  std::lock_guard list_guard(sources.mutex);
  std::string line = "[audio] the last minute's sound:";
  if (sources.sources.empty()) return line + " no source";
  for (AudioSource& source : sources.sources) {
    SampleQueue& queue = *source.queue;
    std::lock_guard guard(queue.mutex);
    line += &source == &sources.sources.front() ? " " : "; ";
    line += counts_text(label_of(source), queue.pushed_frames, queue.late_frames, queue.overflow_frames);
    queue.pushed_frames = queue.late_frames = queue.overflow_frames = 0;
  }
  return line;
}

std::string recording_counts_line(SourceList& sources) {
  std::lock_guard list_guard(sources.mutex);
  std::vector<std::string> parts;
  for (AudioSource& source : sources.sources) {
    std::lock_guard guard(source.queue->mutex);
    parts.push_back(totals_text(label_of(source), source.queue->totals));
  }
  for (const EndedSource& source : sources.ended) {
    parts.push_back(totals_text(source.label + " (ended)", source.totals));
  }
  return fmt::format("[audio] the recording's sound: {}; {} frames mixed for ffmpeg, {} with an application's sound",
                     parts.empty() ? "no source" : fmt::format("{}", fmt::join(parts, "; ")), sources.frames_mixed,
                     sources.frames_with_apps);
}

std::uint64_t frames_due(double elapsed_seconds) {
  if (!(elapsed_seconds > 0.0)) return 0;
  double frames = elapsed_seconds * kMixRate;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (frames >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void mix_pass(SourceList& sources, const MixWindow& window, bool six_channels, MixScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(window.frames);
  scratch.apps.assign(2 * n, 0.0f);
  scratch.mic.assign(2 * n, 0.0f);
  {
    std::lock_guard list_guard(sources.mutex);
    scratch.filled.clear();
    for (AudioSource& source : sources.sources) {
      bool mic = source.name == "mic";
      FilledFrames filled = pull_source(source, window, mic ? scratch.mic : scratch.apps);
      if (!mic && filled.count > 0) scratch.filled.push_back(filled);
    }
    sources.frames_mixed += n;
    sources.frames_with_apps += covered_frames(scratch.filled);
  }

  // The frames are built as floats, which on this (little-endian) machine are already the pipe's bytes.
  const float* __restrict a = scratch.apps.data();
  const float* __restrict m = scratch.mic.data();
  auto& frames = scratch.frames;
  if (six_channels) {
    frames.resize(n * 6);
    float* __restrict o = frames.data();
    for (std::size_t i = 0; i < n; ++i, o += 6) {
      float al = a[2 * i], ar = a[2 * i + 1], ml = m[2 * i], mr = m[2 * i + 1];
      o[0] = clamp_sample(al + ml);
      o[1] = clamp_sample(ar + mr);
      o[2] = clamp_sample(al);
      o[3] = clamp_sample(ar);
      o[4] = clamp_sample(ml);
      o[5] = clamp_sample(mr);
    }
  } else {
    frames.resize(n * 2);
    float* __restrict o = frames.data();
    for (std::size_t i = 0; i < 2 * n; ++i) o[i] = clamp_sample(a[i] + m[i]);
  }
  scratch.out = std::as_bytes(std::span<const float>(frames));
}

void mix_audio_loop(std::stop_token stop, std::shared_ptr<SourceList> sources, proc::UniqueFd ffmpeg_stdin,
                    bool six_channels, AudioClock::time_point origin) {
  // FFmpeg may be gone by the next write; that must be an error value here, not the end of the app.
  proc::ignore_sigpipe();
  int flags = ::fcntl(ffmpeg_stdin.get(), F_GETFL);
  if (flags >= 0) ::fcntl(ffmpeg_stdin.get(), F_SETFL, flags | O_NONBLOCK);
  proc::UniqueFd timer = start_timer(origin + kFirstPass);
  if (!timer) return;

  // Room for a late pass or two, so that a pass slightly longer than the last one does not take new memory.
  MixScratch scratch;
  const std::size_t room = 3 * kMixRate * kMixPeriod.count() / 1000;
  scratch.apps.reserve(2 * room);
  scratch.mic.reserve(2 * room);
  scratch.frames.reserve((six_channels ? 6 : 2) * room);
  Backlog backlog;
  backlog.bytes_per_second = (six_channels ? 6 : 2) * sizeof(float) * kMixRate;
  backlog.limit = kBacklogSeconds * backlog.bytes_per_second;
  MixPace pace;
  std::uint64_t frames_written = 0;
  AudioClock::time_point logged_at = origin;
  while (wait_for_tick(timer.get()) && !stop.stop_requested()) {
    const auto now = AudioClock::now();
    if (now - logged_at >= kSourceLogEvery) {
      logged_at = now;
      log_line(source_counts_line(*sources));
    }
    const std::uint64_t frames = frames_to_mix(pace, *sources, origin, frames_written, now);
    if (frames == 0) continue;
    auto first = origin + duration_of_frames(static_cast<std::int64_t>(frames_written));
    mix_pass(*sources, MixWindow{first, frames, origin + kHead}, six_channels, scratch);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(scratch.out.data()), scratch.out.size());
    if (send_sound(ffmpeg_stdin.get(), backlog, bytes, stop) != WriteResult::Done) break;
    frames_written += frames;
  }
  // Returning closes the pipe: the end of FFmpeg's sound input.
}

}  // namespace zembra
