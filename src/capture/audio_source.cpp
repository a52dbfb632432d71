/*
 * Implements the ring behind each source's queue, the queue's locked push bookkeeping, and the
 * wake-up that sleeping capture threads wait on. Ring positions wrap by masking with capacity − 1,
 * so every read and write splits into at most two copies. SampleQueue::push works out how late its
 * samples came before counting frames and the frames the ring made room for.
 */
#include "capture/audio_source.h"

#include <algorithm>

namespace zembra {

namespace {

// Masking by this value stands in for a modulo, which is only correct because the capacity is a
// power of two.
constexpr std::size_t kMask = SampleRing::kCapacity - 1;
static_assert((SampleRing::kCapacity & kMask) == 0, "the ring's capacity is a power of two");

}  // namespace

std::size_t SampleRing::push_back(std::span<const float> samples) {
  // The storage is allocated on first use, so a queue that never receives samples holds none.
  if (data_.empty()) data_.resize(kCapacity);
  std::size_t lost = 0;
  // Only the newest capacity's worth can stay; older ones would be overwritten at once.
  if (samples.size() > kCapacity) {
    lost = samples.size() - kCapacity;
    samples = samples.last(kCapacity);
  }
  std::size_t room = kCapacity - count_;
  if (samples.size() > room) {
    lost += samples.size() - room;
    drop_front(samples.size() - room);
  }
  // Example of the split: a tail at kCapacity − 4 with 10 samples writes 4 at the end and 6 at the
  // start.
  std::size_t tail = (head_ + count_) & kMask;
  std::size_t first = std::min(samples.size(), kCapacity - tail);
  std::copy_n(samples.begin(), first, data_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), data_.begin());
  count_ += samples.size();
  return lost;
}

void SampleRing::drop_front(std::size_t count) {
  count = std::min(count, count_);
  head_ = (head_ + count) & kMask;
  count_ -= count;
}

namespace {

// out += in * gain. The bus and the ring never overlap, and blocks of a fixed size let the compiler use vector
// instructions at the usual optimisation level.
void add_scaled(float* __restrict out, const float* __restrict in, std::size_t count, float gain) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) out[i + k] += in[i + k] * gain;
  }
  for (; i < count; ++i) out[i] += in[i] * gain;
}

}  // namespace

void SampleRing::take_front_into(float* out, std::size_t count, float gain) {
  count = std::min(count, count_);
  // Reads wrap in the same way as writes, so the front may be added to `out` in two runs.
  std::size_t first = std::min(count, kCapacity - head_);
  add_scaled(out, data_.data() + head_, first, gain);
  add_scaled(out + first, data_.data(), count - first, gain);
  drop_front(count);
}

void SampleQueue::push(std::span<const float> samples, AudioClock::time_point newest, AudioClock::time_point arrived) {
  // Example: 9600 samples are 4800 frames, or 0.1 s at 48 kHz. If the newest was captured at t and
  // they arrived at t + 5 ms, came_after is 105 ms.
  const auto length = std::chrono::duration<double>(static_cast<double>(samples.size() / 2) / kMixRate);
  const auto came_after = arrived - (newest - std::chrono::duration_cast<AudioClock::duration>(length));
  std::lock_guard guard(mutex);
  // The maximum keeps the worst lateness since the mixer last reset the field.
  latest_arrival = std::max(latest_arrival, came_after);
  std::uint64_t lost = ring.push_back(samples) / 2;
  overflow_frames += lost;
  totals.overflowed += lost;
  pushed_frames += samples.size() / 2;
  totals.pushed += samples.size() / 2;
  newest_at = newest;
}

void SampleQueue::clear() {
  std::lock_guard guard(mutex);
  ring.clear();
}

void SampleQueue::set_idle(bool now_idle) {
  std::lock_guard guard(mutex);
  idle = now_idle;
}

std::size_t SampleQueue::size() {
  std::lock_guard guard(mutex);
  return ring.size();
}

void Wake::poke() {
  {
    std::lock_guard guard(mutex_);
    poked_ = true;
  }
  cv_.notify_all();
}

bool Wake::wait(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A poke made before the wait began leaves the flag set, so it is not lost.
  bool poked = cv_.wait_for(lock, stop, limit, [this] { return poked_; });
  // Clearing the flag makes the next wait sleep until a new poke.
  poked_ = false;
  // A poke that comes together with a stop request still reports false.
  return poked && !stop.stop_requested();
}


}  // namespace zembra
