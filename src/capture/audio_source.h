// What the capture threads hand to the mixer, and how the recorder tells its audio threads to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/settings.h"

namespace zembra {

using AudioClock = std::chrono::steady_clock;

// Every source's sound reaches the mixer at this rate, and the mixer writes it on.
inline constexpr std::uint32_t kMixRate = 48000;

// Interleaved stereo floats in a fixed ring, oldest first. When it is full the oldest whole frames make room.
class SampleRing {
 public:
  // 5.5 s of 48 kHz stereo (2 MiB): far more than the mixer keeps waiting at the most, so only a stalled mixer
  // loses samples here.
  static constexpr std::size_t kCapacity = std::size_t{1} << 19;

  std::size_t size() const { return count_; }
  // Returns how many of the oldest samples made room (0 unless the ring was full).
  std::size_t push_back(std::span<const float> samples);
  void drop_front(std::size_t count);
  // Adds the oldest `count` samples, each times `gain`, to `out`, then drops them.
  void take_front_into(float* out, std::size_t count, float gain);
  void clear() { head_ = count_ = 0; }

 private:
  std::vector<float> data_;  // allocated at the first push
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// What became of one source's sound over the whole recording, in stereo frames: what its producer pushed, what
// the mixer put into the recording, and what was lost (too old to play, or made room for in a full ring).
struct SourceTotals {
  std::uint64_t pushed = 0;
  std::uint64_t mixed = 0;
  std::uint64_t late = 0;
  std::uint64_t overflowed = 0;
};

// One source's samples at 48 kHz stereo: one producer appends whole frames, the mixer takes from the front.
// `newest_at` is when the newest sample was captured, which tells the mixer when the queued sound was played.
struct SampleQueue {
  std::mutex mutex;
  SampleRing ring;
  AudioClock::time_point newest_at{};
  // The longest any sound took to come since the mixer last looked: from when its first sample was played to when
  // it was pushed. The mixer's wait follows it.
  AudioClock::duration latest_arrival{};
  // The producer has nothing playing now (an application that paused its sound): the mixer does not wait for it.
  bool idle = false;
  // Stereo frames the producer pushed and those lost: made room for in a full ring, or found too old to play by
  // the mixer. The mixer logs and resets them once a minute.
  std::uint64_t pushed_frames = 0;
  std::uint64_t overflow_frames = 0;
  std::uint64_t late_frames = 0;
  SourceTotals totals;  // the same since the source began, never reset

  // Appends under the lock and notes when the newest of `samples` was captured, and how late they came (they
  // arrived at `arrived`).
  void push(std::span<const float> samples, AudioClock::time_point newest = AudioClock::now(),
            AudioClock::time_point arrived = AudioClock::now());
  void clear();
  std::size_t size();
  void set_idle(bool now_idle);
};

// Where the mixer keeps a source on the recording's timeline; only the mixer touches it, under the list's lock.
struct SourcePlacement {
  bool placed = false;  // false: the next samples are placed by their capture time
  // The lag of the queue's front behind its place, largest over the last passes (frames; positive: late).
  std::int64_t worst_lag = 0;
  int lag_passes = 0;
  // The window frames in a row that got nothing of the source because all it had was too old by its stamps,
  // and how late its stamps are taken to run: a source that comes too old for a whole second of windows is placed
  // by its arrival instead (never silent for good), until its stamps come right again.
  std::uint64_t late_in_row = 0;
  std::int64_t correction = 0;
};

// One input of the mixer. "mic" is the microphone; an application source is named by its pid in decimal.
struct AudioSource {
  std::string name;
  std::shared_ptr<SampleQueue> queue;
  float gain = 1.0f;
  SourcePlacement placement = {};
  std::string label = {};  // how the log names it, when not by its name (an application's program)
  // An application that played when the capture first looked: the recorder starts its picture once it is heard.
  bool playing_at_start = false;
};

// A source that is no longer in the list (its application's capture ended), kept for the line at the stop.
struct EndedSource {
  std::string label;
  SourceTotals totals;
};

// Lock order: the list's mutex first, then one source queue's mutex at a time.
struct SourceList {
  std::mutex mutex;
  std::vector<AudioSource> sources;
  std::vector<EndedSource> ended;
  // The application capture has looked at the playback streams once, and added a source for each application
  // it captures (see playing_at_start).
  bool apps_listed = false;
  // The frames the mixer made for FFmpeg, and how many of them hold some application's sound.
  std::uint64_t frames_mixed = 0;
  std::uint64_t frames_with_apps = 0;
  // How long ago the moment the mixer wrote last was played: its wait (see MixPace), and any hold for a late
  // source. FFmpeg interleaves the picture with the sound, so its output lags the present as much. Read without
  // the lock.
  std::atomic<std::int64_t> written_behind_ms{0};
};

// A wake-up for a thread that sleeps until something happens or it is asked to stop.
class Wake {
 public:
  void poke();
  // Sleeps until poked (true), until `limit` passes, or until `stop` is requested (false for both). Every wait
  // has a limit: a word that never comes must not leave a capture asleep for good.
  bool wait(std::stop_token stop, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool poked_ = false;
};

}  // namespace zembra
