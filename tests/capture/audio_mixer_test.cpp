#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "capture/mixer.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;

// A fixed instant for the pass tables: the sound of the window's first frame was played then.
const AudioClock::time_point kW = AudioClock::time_point(1000s);
constexpr std::size_t kSamplesPerMs = 2 * kMixRate / 1000;  // stereo

// Sample i of a test queue: distinct, exact in float, and far from the clamp.
float ramp(std::size_t i) { return static_cast<float>(i) / 1048576.0f; }

// A queue of `length` samples whose newest arrived at `arrived`, so its oldest was played `length` samples
// before that.
std::shared_ptr<SampleQueue> queue_of(std::size_t length, AudioClock::time_point arrived,
                                      float (*value)(std::size_t) = ramp) {
  auto q = std::make_shared<SampleQueue>();
  std::vector<float> samples(length);
  for (std::size_t i = 0; i < length; ++i) samples[i] = value(i);
  q->push(samples, arrived);
  return q;
}

template <class Byte>
std::vector<float> floats_of(std::span<const Byte> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}
std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) { return floats_of(std::span(bytes)); }

struct PassCase {
  const char* what;
  std::size_t queued;                  // samples
  std::chrono::milliseconds arrived;   // when the newest arrived, after the window's first frame
  bool placed;
  std::uint64_t frames;
  std::size_t silent_before;  // samples of silence before the source's first sample in the output
  std::size_t first_pulled;   // index (in the queue as it was) of the first sample that reached the output
  std::size_t pulled;         // samples that reached the output
  std::size_t left_after;
  bool placed_after;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }

class MixerPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(MixerPass, places_each_source_by_the_time_its_samples_were_played) {
  const PassCase& c = GetParam();
  SourceList list;
  auto q = queue_of(c.queued, kW + c.arrived);
  list.sources.push_back(AudioSource{"1234", q, 1.0f, SourcePlacement{.placed = c.placed}});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, c.frames}, /*six_channels=*/false, scratch);

  EXPECT_EQ(q->size(), c.left_after);
  EXPECT_EQ(list.sources[0].placement.placed, c.placed_after);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 2 * c.frames);
  for (std::size_t i = 0; i < out.size(); ++i) {
    bool from_source = i >= c.silent_before && i < c.silent_before + c.pulled;
    float expected = from_source ? ramp(c.first_pulled + i - c.silent_before) : 0.0f;
    ASSERT_EQ(out[i], expected) << "sample " << i;
  }
}

constexpr std::size_t k100ms = 100 * kSamplesPerMs;

INSTANTIATE_TEST_SUITE_P(
    Table, MixerPass,
    ::testing::Values(
        PassCase{"a queue that starts at the window is taken whole", k100ms, 100ms, false, 4800, 0, 0, k100ms, 0,
                 true},
        PassCase{"what was played before the window is dropped", k100ms + 10 * kSamplesPerMs, 100ms, false, 4800,
                 0, 10 * kSamplesPerMs, k100ms, 0, true},
        PassCase{"sound played later than the window's start waits behind silence", k100ms, 110ms, false, 4800,
                 10 * kSamplesPerMs, 0, 90 * kSamplesPerMs, 10 * kSamplesPerMs, true},
        PassCase{"sound not due in this window stays queued", 50 * kSamplesPerMs, 200ms, false, 4800, 0, 0, 0,
                 50 * kSamplesPerMs, false},
        PassCase{"a source that runs dry leaves silence and is placed again later", 50 * kSamplesPerMs, 50ms,
                 false, 4800, 0, 0, 50 * kSamplesPerMs, 0, false},
        PassCase{"a placed source is taken in order despite a late fragment", k100ms, 105ms, true, 4800, 0, 0,
                 k100ms, 0, true},
        PassCase{"an empty queue is silence", 0, 0ms, true, 4800, 0, 0, 0, 0, false},
        // After a 500 ms stall 24000 frames fall due at once: the queue gives what it has, the rest is silence.
        PassCase{"a 500 ms stall", k100ms, 100ms, true, 24000, 0, 0, k100ms, 0, false},
        PassCase{"a 500 ms stall with a backlog older than the window", 3 * k100ms, 200ms, false, 24000, 0, k100ms,
                 2 * k100ms, 0, false}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// Passes of 100 ms over one placed source whose queue runs `late` behind its place; returns the index of the
// first sample each pass wrote.
std::vector<std::size_t> drifting_passes(std::chrono::milliseconds late, int passes) {
  SourceList list;
  auto q = std::make_shared<SampleQueue>();
  list.sources.push_back(AudioSource{"1234", q, 1.0f, SourcePlacement{.placed = true}});
  const std::size_t per_pass = k100ms;
  const std::size_t behind = static_cast<std::size_t>(late.count()) * kSamplesPerMs;
  std::vector<float> samples(per_pass + behind);
  std::size_t next = 0;
  auto fill = [&](std::size_t count, AudioClock::time_point arrived) {
    samples.resize(count);
    for (auto& v : samples) v = ramp(next++);
    q->push(samples, arrived);
  };
  fill(per_pass + behind, kW + 100ms);
  std::vector<std::size_t> firsts;
  MixScratch scratch;
  for (int pass = 0; pass < passes; ++pass) {
    auto first = kW + pass * 100ms;
    mix_pass(list, MixWindow{first, 4800}, false, scratch);
    firsts.push_back(static_cast<std::size_t>(std::lround(floats_of(scratch.out)[0] * 1048576.0f)));
    fill(per_pass, first + 200ms);
  }
  return firsts;
}

TEST(Mixer, a_source_that_drifts_out_of_place_is_placed_again_and_small_jitter_is_left_alone) {
  ASSERT_EQ(kPlacementPasses, 5);
  ASSERT_EQ(kPlacementTolerance, 20ms);
  // 15 ms late is within the tolerance: every pass takes the next 100 ms in order.
  auto within = drifting_passes(15ms, 12);
  for (std::size_t pass = 0; pass < within.size(); ++pass) EXPECT_EQ(within[pass], pass * k100ms) << pass;
  // 30 ms late is not: after five passes the 30 ms are dropped and the source is back in place.
  auto beyond = drifting_passes(30ms, 8);
  for (std::size_t pass = 0; pass < 4; ++pass) EXPECT_EQ(beyond[pass], pass * k100ms) << pass;
  EXPECT_EQ(beyond[4], 4 * k100ms + 30 * kSamplesPerMs);
  EXPECT_EQ(beyond[5], 5 * k100ms + 30 * kSamplesPerMs);
}

TEST(Mixer, six_channels_carry_mix_apps_and_mic_with_the_mix_clamped_after_the_sum) {
  SourceList list;
  auto at = kW + 100ms;
  list.sources.push_back(AudioSource{"mic", queue_of(k100ms, at, [](std::size_t) { return 0.7f; }), 1.0f});
  list.sources.push_back(AudioSource{"42", queue_of(k100ms, at, [](std::size_t) { return 0.8f; }), 1.0f});
  list.sources.push_back(
      AudioSource{"43", queue_of(k100ms, at, [](std::size_t i) { return i % 2 ? -0.9f : 0.0f; }), 3.0f});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 4800}, true, scratch);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 4800u * 6);
  for (std::size_t f = 0; f < 4800; ++f) {
    // left: apps 0.8, mic 0.7, mix 1.5; right: apps 0.8 + 3 * -0.9 = -1.9, mic 0.7, mix -1.2
    EXPECT_FLOAT_EQ(out[6 * f + 0], 1.0f);
    EXPECT_FLOAT_EQ(out[6 * f + 1], -1.0f);
    EXPECT_FLOAT_EQ(out[6 * f + 2], 0.8f);
    EXPECT_FLOAT_EQ(out[6 * f + 3], -1.0f);
    EXPECT_FLOAT_EQ(out[6 * f + 4], 0.7f);
    EXPECT_FLOAT_EQ(out[6 * f + 5], 0.7f);
  }
}

TEST(Mixer, two_channels_clamp_the_sum_in_both_directions) {
  SourceList list;
  auto at = kW + 100ms;
  list.sources.push_back(AudioSource{"mic", queue_of(k100ms, at, [](std::size_t i) { return i % 2 ? -0.7f : 0.7f; })});
  list.sources.push_back(AudioSource{"7", queue_of(k100ms, at, [](std::size_t i) { return i % 2 ? -0.8f : 0.8f; })});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 4800}, false, scratch);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 9600u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
}

TEST(Mixer, a_source_at_gain_zero_is_consumed_but_silent) {
  SourceList list;
  auto q = queue_of(2 * k100ms, kW + 200ms, [](std::size_t) { return 0.5f; });
  list.sources.push_back(AudioSource{"99", q, 0.0f});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 4800}, true, scratch);
  EXPECT_EQ(q->size(), k100ms);
  for (float v : floats_of(scratch.out)) ASSERT_EQ(v, 0.0f);
}

TEST(Mixer, every_source_named_mic_goes_to_the_mic_bus) {
  SourceList list;
  auto at = kW + 100ms;
  list.sources.push_back(AudioSource{"mic", queue_of(k100ms, at, [](std::size_t) { return 0.25f; })});
  list.sources.push_back(AudioSource{"mic", queue_of(k100ms, at, [](std::size_t) { return 0.25f; })});
  list.sources.push_back(AudioSource{"Mic", queue_of(k100ms, at, [](std::size_t) { return 0.125f; })});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 4800}, true, scratch);
  auto out = floats_of(scratch.out);
  EXPECT_EQ(out[2], 0.125f);  // "Mic" is an application
  EXPECT_EQ(out[4], 0.5f);
  EXPECT_EQ(out[0], 0.625f);
}

TEST(Mixer, no_sources_give_silence_in_the_configured_channel_count) {
  SourceList list;
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 480}, false, scratch);
  EXPECT_EQ(scratch.out.size(), 480u * 2 * 4);
  mix_pass(list, MixWindow{kW, 480}, true, scratch);
  EXPECT_EQ(scratch.out.size(), 480u * 6 * 4);
  for (auto b : scratch.out) ASSERT_EQ(std::to_integer<int>(b), 0);
}

// A source whose every fragment is stamped too long ago (a sound server's timing gone wrong) would be dropped
// for good: after a second of that it is placed by its arrival, and heard, until its stamps come right again.
TEST(Mixer, a_source_stamped_too_early_for_good_is_placed_by_its_arrival_after_a_second) {
  SourceList list;
  auto q = std::make_shared<SampleQueue>();
  list.sources.push_back(AudioSource{"1234", q, 1.0f, {}, "game.exe"});
  MixScratch scratch;
  std::vector<float> fragment(k100ms, 0.25f);
  std::optional<int> heard_at;
  for (int pass = 0; pass < 20; ++pass) {
    auto first = kW + pass * 100ms;
    // Each fragment arrives in time for its window but says it was played two seconds earlier.
    q->push(fragment, first + 100ms - 2s);
    mix_pass(list, MixWindow{first, 4800}, false, scratch);
    auto out = floats_of(scratch.out);
    bool heard = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; });
    if (heard && !heard_at) heard_at = pass;
    if (heard_at) EXPECT_TRUE(heard) << "pass " << pass << ": once placed, the source is heard in every window";
  }
  ASSERT_TRUE(heard_at);
  EXPECT_EQ(*heard_at, 10) << "a second of windows got nothing of it, then it is heard";
  EXPECT_GT(list.sources[0].placement.correction, 0);

  // The stamps come right: the correction goes, and the source keeps its place by them.
  auto first = kW + 20 * 100ms;
  q->push(fragment, first + 100ms);
  mix_pass(list, MixWindow{first, 4800}, false, scratch);
  EXPECT_EQ(list.sources[0].placement.correction, 0);

  // What it pushed and lost is told once, by its program's name, and counted afresh after.
  std::string line = source_counts_line(list);
  EXPECT_EQ(line, "[audio] the last minute's sound: game.exe 100800 frames pushed, 48000 lost (48000 too late, 0 "
                  "overflowed)");
  EXPECT_EQ(source_counts_line(list), "[audio] the last minute's sound: game.exe 0 frames pushed, 0 lost");
  // A minute without any source says so: a recording that lost its application shows in the log.
  SourceList none;
  EXPECT_EQ(source_counts_line(none), "[audio] the last minute's sound: no source");
}

TEST(Mixer, the_recordings_counts_keep_every_source_since_the_start_those_that_ended_too) {
  SourceList list;
  auto q = queue_of(2 * 4800, kW + 100ms);
  list.sources.push_back(AudioSource{"4321", q, 1.0f, {}, "game.exe"});
  list.ended.push_back(EndedSource{"player.exe", SourceTotals{.pushed = 96000, .mixed = 90000, .late = 6000}});
  MixScratch scratch;
  mix_pass(list, MixWindow{kW, 9600}, false, scratch);
  (void)source_counts_line(list);  // the minute's counts start afresh; the recording's do not
  EXPECT_EQ(recording_counts_line(list),
            "[audio] the recording's sound: game.exe 4800 frames pushed, 4800 mixed, 0 lost; player.exe (ended) 96000 "
            "frames pushed, 90000 mixed, 6000 lost (6000 too late, 0 overflowed); 9600 frames mixed for ffmpeg, 4800 "
            "with an application's sound");
  SourceList none;
  EXPECT_EQ(recording_counts_line(none),
            "[audio] the recording's sound: no source; 0 frames mixed for ffmpeg, 0 with an application's sound");
}

// A source that queued while the mixer had not started yet: its backlog is too old and goes once, and what comes
// after is placed by its stamps as usual, not by its arrival.
TEST(Mixer, a_backlog_older_than_the_window_goes_once_without_giving_up_on_the_stamps) {
  SourceList list;
  auto q = queue_of(SampleRing::kCapacity, kW - 10ms);  // 5.5 s, all played before the first window
  list.sources.push_back(AudioSource{"mic", q, 1.0f});
  MixScratch scratch;
  std::vector<float> fragment(k100ms, 0.25f);
  for (int pass = 0; pass < 6; ++pass) {
    auto first = kW + pass * 100ms;
    mix_pass(list, MixWindow{first, 4800}, false, scratch);
    q->push(fragment, first + 200ms);
  }
  EXPECT_EQ(list.sources[0].placement.correction, 0);
  auto out = floats_of(scratch.out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; }));
}

// A capture still delivers sound played before the recording's sound began (before its origin, or while the
// first frames were written before any source could deliver): it goes without counting as lost. Sound that missed
// its moment later on is counted.
TEST(Mixer, sound_from_before_the_recordings_sound_began_goes_without_counting_as_lost) {
  struct Case {
    const char* what;
    std::chrono::milliseconds played_from;  // the queue's oldest frame, from the origin
    std::chrono::milliseconds window;       // the window's first frame, from the origin
    std::uint64_t counted_late;
  };
  const Case cases[] = {
      {"played before the origin", -60ms, 50ms, 0},
      {"played within the first frames written early", 20ms, 50ms, 0},
      {"played later and missed its moment", 200ms, 250ms, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceList list;
    // 300 ms of sound from `played_from` on.
    auto q = queue_of(2 * 14400, kW + c.played_from + 300ms);
    list.sources.push_back(AudioSource{"1234", q});
    MixScratch scratch;
    mix_pass(list, MixWindow{kW + c.window, 4800, kW + 50ms}, false, scratch);
    EXPECT_EQ(q->totals.late, c.counted_late);
    EXPECT_EQ(q->totals.mixed, 4800u);
  }
}

// ---- The mixer's wait, on a clock of the test's own ----

// Frame k of a paced run's game holds this in both channels: distinct, exact in float, and far from the clamp.
float frame_value(std::uint64_t frame) { return static_cast<float>(frame) / 8388608.0f; }

constexpr std::uint64_t kFragmentFrames = 960;  // 20 ms
constexpr double kGameStart = 0.1;              // seconds after the origin

struct PacedRun {
  std::vector<float> out;  // what the mixer wrote, stereo
  SourceTotals totals;
  std::size_t left = 0;  // frames still queued at the end
  AudioClock::duration most_wait{};
  AudioClock::duration wait_at_15s{};
  AudioClock::duration wait_at_end{};
  std::int64_t most_behind_ms = 0;
};

// Runs the mixer's passes, every period as its timer ticks, over a game that plays from kGameStart on in 20 ms
// fragments; the fragment played from t reaches the mixer `late(t)` seconds after its end (never before the one
// before it). No real clock: the passes and the arrivals are instants of the test's own.
PacedRun run_paced(double seconds, const std::function<double(double)>& late, bool idle_after_3s = false) {
  SourceList list;
  auto q = std::make_shared<SampleQueue>();
  list.sources.push_back(AudioSource{"1234", q, 1.0f, {}, "game.exe"});
  const AudioClock::time_point origin = kW;
  auto at = [&](double s) {
    return origin + std::chrono::duration_cast<AudioClock::duration>(std::chrono::duration<double>(s));
  };
  PacedRun run;
  MixPace pace;
  MixScratch scratch;
  std::uint64_t written = 0;
  std::uint64_t next_fragment = static_cast<std::uint64_t>(kGameStart * kMixRate);
  double last_arrival = 0;
  std::vector<float> fragment(2 * kFragmentFrames);
  for (double pass = 0.02; pass < seconds; pass += 0.2) {
    for (;;) {
      const double played = static_cast<double>(next_fragment) / kMixRate;
      const double ends = played + static_cast<double>(kFragmentFrames) / kMixRate;
      if (idle_after_3s && played >= 3.0) break;
      const double arrives = std::max(last_arrival, ends + late(played));
      if (arrives > pass) break;
      for (std::uint64_t i = 0; i < kFragmentFrames; ++i)
        fragment[2 * i] = fragment[2 * i + 1] = frame_value(next_fragment + i);
      q->push(fragment, at(ends), at(arrives));
      last_arrival = arrives;
      next_fragment += kFragmentFrames;
    }
    if (idle_after_3s && pass >= 3.0) q->set_idle(true);
    const std::uint64_t frames = frames_to_mix(pace, list, origin, written, at(pass));
    run.most_behind_ms = std::max(run.most_behind_ms, list.written_behind_ms.load());
    if (frames > 0) {
      mix_pass(list, MixWindow{at(static_cast<double>(written) / kMixRate), frames}, false, scratch);
      auto out = floats_of(scratch.out);
      run.out.insert(run.out.end(), out.begin(), out.end());
      written += frames;
    }
    run.most_wait = std::max(run.most_wait, pace.wait);
    if (pass < 15.0) run.wait_at_15s = pace.wait;
  }
  run.wait_at_end = pace.wait;
  std::lock_guard guard(q->mutex);
  run.totals = q->totals;
  run.left = q->ring.size() / 2;
  return run;
}

// The first frame at or after `from` whose sound is not the game's own frame of that instant (silence counts as
// wrong only once the game has started and `silence_is_wrong`); none when every frame is right.
std::optional<std::uint64_t> first_frame_out_of_place(const PacedRun& run, std::uint64_t from, bool silence_is_wrong) {
  const auto start = static_cast<std::uint64_t>(kGameStart * kMixRate);
  for (std::uint64_t k = from; k < run.out.size() / 2; ++k) {
    const float l = run.out[2 * k], r = run.out[2 * k + 1];
    const float want = k >= start ? frame_value(k) : 0.0f;
    const bool silent = l == 0.0f && r == 0.0f;
    if (silent && !(silence_is_wrong && k >= start)) continue;
    if (l != want || r != want) return k;
  }
  return std::nullopt;
}

struct LateCase {
  const char* what;
  std::function<double(double)> late;  // seconds after its end that the fragment played at t arrives
  double most_late;                    // seconds
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.what; }

class MixerLateSound : public ::testing::TestWithParam<LateCase> {};

// A busy machine leaves the capture without the processor for a while, and its sound then comes late, or all at
// once. Whatever comes within the mixer's longest wait is heard whole, at its own time; the wait grows to what
// the sound needs, stays up a while, and then shrinks back to the usual.
TEST_P(MixerLateSound, sound_that_comes_late_within_the_longest_wait_is_mixed_whole_and_in_place) {
  const LateCase& c = GetParam();
  PacedRun run = run_paced(70.0, c.late);
  ASSERT_GT(run.out.size() / 2, 60u * kMixRate);
  EXPECT_EQ(first_frame_out_of_place(run, 0, /*silence_is_wrong=*/true), std::nullopt)
      << "the frame's sound is missing or off its place";
  EXPECT_EQ(run.totals.late, 0u);
  EXPECT_EQ(run.totals.overflowed, 0u);
  EXPECT_GE(run.most_wait, std::chrono::duration<double>(c.most_late));
  EXPECT_LE(run.most_wait, kMixWaitMost);
  EXPECT_GE(run.wait_at_15s, std::chrono::duration<double>(c.most_late)) << "the wait shrank back at once";
  EXPECT_EQ(run.wait_at_end, kMixDelay) << "the wait did not come back to the usual once the machine calmed";
}

double usually(double) { return 0.03; }

INSTANTIATE_TEST_SUITE_P(
    Table, MixerLateSound,
    ::testing::Values(
        LateCase{"every fragment half a second late for 4 s",
                 [](double t) { return t >= 3.0 && t < 7.0 ? 0.5 : usually(t); }, 0.5},
        LateCase{"every fragment 1.5 s late for 4 s", [](double t) { return t >= 3.0 && t < 7.0 ? 1.5 : usually(t); },
                 1.5},
        LateCase{"nothing for 1.5 s, then all of it at once",
                 [](double t) { return t >= 3.0 && t < 4.5 ? 4.5 - t : usually(t); }, 1.5}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// Sound that comes later than the mixer ever waits has lost its moment: it is dropped and counted, what came in
// time is heard in place, and nothing is heard off its place.
TEST(MixerWait, sound_that_comes_5_s_late_is_dropped_and_counted_and_the_rest_heard_in_place) {
  PacedRun run = run_paced(70.0, [](double t) { return t >= 3.0 && t < 8.0 ? 8.0 - t : usually(t); });
  EXPECT_EQ(first_frame_out_of_place(run, 0, /*silence_is_wrong=*/false), std::nullopt) << "sound off its place";
  // What came more than the longest wait after it was played (a pass more at the most) is gone, and told.
  const double lost_seconds = static_cast<double>(run.totals.late) / kMixRate;
  EXPECT_GE(lost_seconds, 5.0 - std::chrono::duration<double>(kMixWaitMost).count() - 0.25);
  EXPECT_LE(lost_seconds, 5.0 - std::chrono::duration<double>(kMixWaitMost).count() + 0.25);
  EXPECT_EQ(run.totals.overflowed, 0u);
  EXPECT_EQ(run.totals.pushed, run.totals.mixed + run.totals.late + run.left);
  // From the first frame that came within the longest wait on, the game is heard whole.
  const auto in_time = static_cast<std::uint64_t>((8.0 - std::chrono::duration<double>(kMixWaitMost).count() + 0.25) *
                                                  kMixRate);
  EXPECT_EQ(first_frame_out_of_place(run, in_time, /*silence_is_wrong=*/true), std::nullopt);
  EXPECT_EQ(run.most_wait, kMixWaitMost);
  EXPECT_EQ(run.wait_at_end, kMixDelay);
}

// An application that paused its sound delivers nothing, and must not hold the mixer back as a stalled one does.
TEST(MixerWait, a_source_whose_application_paused_is_not_waited_for) {
  PacedRun run = run_paced(10.0, usually, /*idle_after_3s=*/true);
  EXPECT_EQ(run.most_wait, kMixDelay);
  EXPECT_LE(run.most_behind_ms, std::chrono::milliseconds(kMixDelay + kMixPeriod).count());
  EXPECT_EQ(first_frame_out_of_place(run, 0, /*silence_is_wrong=*/false), std::nullopt);
  EXPECT_EQ(run.totals.late, 0u);
}

TEST(Mixer, the_ring_keeps_the_newest_samples_in_order_when_it_overflows) {
  SampleRing ring;
  std::vector<float> first(SampleRing::kCapacity - 10);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = ramp(i);
  ring.push_back(first);
  std::vector<float> more(30);
  for (std::size_t i = 0; i < more.size(); ++i) more[i] = ramp(first.size() + i);
  EXPECT_EQ(ring.push_back(more), 20u) << "the samples that made room are told";
  ASSERT_EQ(ring.size(), SampleRing::kCapacity);
  std::vector<float> out(4, 0.0f);
  ring.take_front_into(out.data(), 4, 2.0f);
  EXPECT_EQ(out[0], 2 * ramp(20));  // the 20 oldest made room
  EXPECT_EQ(out[3], 2 * ramp(23));
  ring.drop_front(SampleRing::kCapacity - 8);
  out.assign(4, 0.0f);
  ring.take_front_into(out.data(), 4, 1.0f);  // wraps round the end of the storage
  EXPECT_EQ(out[0], ramp(first.size() + 30 - 4));
  EXPECT_EQ(ring.size(), 0u);
}

TEST(Mixer, frames_due_follow_the_clock_truncated_and_saturating) {
  struct Case {
    double seconds;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {0.0, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.01, 480},
      {0.5, 24000},
      {1.0 / 48000 * 0.999, 0},
      {10.0, 480000},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_due(c.seconds), c.frames) << c.seconds;
}

struct Pipe {
  proc::UniqueFd read_end;
  proc::UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{proc::UniqueFd(fds[0]), proc::UniqueFd(fds[1])};
}

// Reads until end of file.
std::vector<std::uint8_t> read_to_end(int fd) {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.insert(all.end(), buf, buf + n);
  }
}

TEST(MixerLoop, frame_0_holds_the_sound_of_the_origin_and_the_pace_follows_the_clock) {
  auto pipe = make_pipe();
  std::stop_source stop;
  auto sources = std::make_shared<SourceList>();
  const auto origin = AudioClock::now();
  // One second of sound played from the origin on, silent but for one marked frame 300 ms in.
  auto q = queue_of(2 * kMixRate, origin + 1s, [](std::size_t i) { return i / 2 == 14400 ? 0.5f : 0.0f; });
  sources->sources.push_back(AudioSource{"1234", q});
  auto reader = std::async(std::launch::async, [fd = pipe.read_end.get()] { return read_to_end(fd); });
  std::thread mixer(mix_audio_loop, stop.get_token(), sources, std::move(pipe.write_end), false, origin);
  std::this_thread::sleep_for(kMixDelay + 800ms);
  auto t_stop = AudioClock::now();
  stop.request_stop();
  mixer.join();
  auto t1 = AudioClock::now();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the pipe was not closed";
  auto out = floats_of(reader.get());
  ASSERT_EQ(out.size() % 2, 0u);
  const double frames = static_cast<double>(out.size() / 2);
  auto seconds = [](AudioClock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The first 50 ms come at once, the rest once the delay has passed.
  EXPECT_LE(frames, std::max(seconds(t1 - origin - kMixDelay), 0.05) * kMixRate);
  // The last period may not have been written; allow one more for a slow machine.
  EXPECT_GE(frames, seconds(t_stop - origin - kMixDelay - 2 * kMixPeriod) * kMixRate);
  ASSERT_GT(out.size(), 2u * 14400);
  auto marked = std::find(out.begin(), out.end(), 0.5f);
  EXPECT_EQ(marked - out.begin(), 2 * 14400) << "the marked frame is off its place on the timeline";
}

TEST(MixerLoop, a_stop_is_seen_while_ffmpeg_is_not_reading) {
  auto pipe = make_pipe();
  std::stop_source stop;
  auto sources = std::make_shared<SourceList>();
  auto done = std::async(std::launch::async, mix_audio_loop, stop.get_token(), sources, std::move(pipe.write_end),
                         true, AudioClock::now() - kMixDelay);
  // Nobody reads: a period of six channels (230 kB) fills the pipe and the mixer waits on it.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "the mixer hung in a write";
  EXPECT_GT(read_to_end(pipe.read_end.get()).size(), 0u);
}

// FFmpeg reads its sound input only once its screen grab and encoder are open, seconds after its start on a busy
// machine. The mixer keeps taking the sources meanwhile, so none overflows and FFmpeg gets all of their sound.
TEST(MixerLoop, a_slow_starting_ffmpeg_still_gets_every_moment_of_the_sources_sound) {
  auto pipe = make_pipe();
  std::stop_source stop;
  auto sources = std::make_shared<SourceList>();
  auto q = std::make_shared<SampleQueue>();
  sources->sources.push_back(AudioSource{"1234", q, 1.0f, {}, "game.exe"});
  const auto origin = AudioClock::now();
  // A game that plays all along: 50 ms fragments, stamped when they were played.
  std::jthread game([q](std::stop_token playing) {
    std::vector<float> fragment(50 * kSamplesPerMs, 0.25f);
    while (!playing.stop_requested()) {
      std::this_thread::sleep_for(50ms);
      q->push(fragment, AudioClock::now());
    }
  });
  std::thread mixer(mix_audio_loop, stop.get_token(), sources, std::move(pipe.write_end), false, origin);
  // Nothing reads the pipe for longer than a source's queue holds.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(1.25 * SampleRing::kCapacity / 2 / kMixRate)));
  auto reader = std::async(std::launch::async, [fd = pipe.read_end.get()] { return read_to_end(fd); });
  std::this_thread::sleep_for(1s);
  stop.request_stop();
  mixer.join();
  game.request_stop();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the pipe was not closed";
  auto out = floats_of(reader.get());
  auto first = std::find(out.begin(), out.end(), 0.25f);
  ASSERT_NE(first, out.end()) << "none of the game's sound reached the pipe";
  // From its first fragment on, the game is never silent for longer than a fragment or two.
  std::size_t longest_silence = 0;
  std::size_t run = 0;
  for (auto it = first; it != out.end(); ++it) {
    run = *it == 0.0f ? run + 1 : 0;
    longest_silence = std::max(longest_silence, run);
  }
  EXPECT_LE(longest_silence / 2, 150u * kMixRate / 1000) << "frames of silence in a row";
  std::lock_guard guard(q->mutex);
  EXPECT_EQ(q->totals.overflowed, 0u);
}

TEST(MixerLoop, ends_by_itself_without_dying_when_ffmpeg_goes_away) {
  auto pipe = make_pipe();
  std::stop_source stop;
  auto sources = std::make_shared<SourceList>();
  auto done = std::async(std::launch::async, mix_audio_loop, stop.get_token(), sources, std::move(pipe.write_end),
                         false, AudioClock::now() - kMixDelay);
  std::this_thread::sleep_for(100ms);
  pipe.read_end.reset();  // FFmpeg exited
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(stop.stop_requested());
}

}  // namespace
