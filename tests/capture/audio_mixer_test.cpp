#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "capture/mixer.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;

// Sample i of a test queue: distinct, exact in float, and far from the clamp.
float ramp(std::size_t i) { return static_cast<float>(i) / 65536.0f; }

std::shared_ptr<SampleQueue> queue_of(std::size_t length, float (*value)(std::size_t) = ramp) {
  auto q = std::make_shared<SampleQueue>();
  for (std::size_t i = 0; i < length; ++i) q->samples.push_back(value(i));
  return q;
}

std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

struct PassCase {
  const char* what;
  std::size_t queued;
  bool primed;
  std::uint64_t frames;
  std::size_t left_after;
  bool primed_after;
  std::size_t pulled;        // samples that reached the bus
  std::size_t first_pulled;  // index (in the original queue) of the first sample pulled
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }


class MixerPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(MixerPass, takes_what_the_drop_and_preroll_rules_allow) {
  const PassCase& c = GetParam();
  SourceList list;
  auto q = queue_of(c.queued);
  list.sources.push_back(AudioSource{"1234", q, 1.0f, c.primed});
  MixScratch scratch;
  mix_pass(list, c.frames, /*six_channels=*/false, scratch);

  EXPECT_EQ(q->samples.size(), c.left_after);
  EXPECT_EQ(list.sources[0].primed, c.primed_after);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 2 * c.frames);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float expected = i < c.pulled ? ramp(c.first_pulled + i) : 0.0f;
    ASSERT_EQ(out[i], expected) << "sample " << i;
  }
  if (!q->samples.empty()) {
    EXPECT_EQ(q->samples.front(), ramp(c.first_pulled + c.pulled)) << "the queue keeps its newest samples in order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MixerPass,
    ::testing::Values(
        PassCase{"3839 samples wait for pre-roll", 3839, false, 480, 3839, false, 0, 0},
        PassCase{"3840 samples prime the source", 3840, false, 480, 2880, true, 960, 0},
        PassCase{"30000 samples are cut to the newest 3840", 30000, true, 480, 2880, true, 960, 30000 - 3840},
        PassCase{"28803 samples are cut to the newest 3841", 28803, true, 480, 2881, true, 960, 28803 - 3841},
        PassCase{"28801 samples are kept", 28801, true, 480, 28801 - 960, true, 960, 0},
        PassCase{"exactly 2n samples empty the queue and unprime", 960, true, 480, 0, false, 960, 0},
        PassCase{"a source that falls behind is padded with silence", 500, true, 480, 0, false, 500, 0},
        // After a 500 ms stall 24000 frames fall due at once: the pull takes only what the drop rule left,
        // never the pre-drop length (which would read far past the end of the queue).
        PassCase{"a 500 ms stall after a backlog", 30000, true, 24000, 0, false, 3840, 30000 - 3840},
        PassCase{"a 500 ms stall with an odd backlog", 28803, true, 24000, 0, false, 3841, 28803 - 3841},
        PassCase{"a 500 ms stall of a quiet source", 1000, true, 24000, 0, false, 1000, 0}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(Mixer, six_channels_carry_mix_apps_and_mic_with_the_mix_clamped_after_the_sum) {
  SourceList list;
  list.sources.push_back(AudioSource{"mic", queue_of(4000, [](std::size_t) { return 0.7f; }), 1.0f, false});
  list.sources.push_back(AudioSource{"42", queue_of(4000, [](std::size_t) { return 0.8f; }), 1.0f, false});
  list.sources.push_back(AudioSource{"43", queue_of(4000, [](std::size_t i) { return i % 2 ? -0.9f : 0.0f; }), 3.0f, false});
  MixScratch scratch;
  mix_pass(list, 480, true, scratch);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 480u * 6);
  for (std::size_t f = 0; f < 480; ++f) {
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
  list.sources.push_back(AudioSource{"mic", queue_of(3840, [](std::size_t i) { return i % 2 ? -0.7f : 0.7f; }), 1.0f, false});
  list.sources.push_back(AudioSource{"7", queue_of(3840, [](std::size_t i) { return i % 2 ? -0.8f : 0.8f; }), 1.0f, false});
  MixScratch scratch;
  mix_pass(list, 480, false, scratch);
  auto out = floats_of(scratch.out);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
}

TEST(Mixer, a_source_at_gain_zero_is_consumed_but_silent) {
  SourceList list;
  auto q = queue_of(5000, [](std::size_t) { return 0.5f; });
  list.sources.push_back(AudioSource{"99", q, 0.0f, false});
  MixScratch scratch;
  mix_pass(list, 480, true, scratch);
  EXPECT_EQ(q->samples.size(), 5000u - 960);
  for (float v : floats_of(scratch.out)) ASSERT_EQ(v, 0.0f);
}

TEST(Mixer, every_source_named_mic_goes_to_the_mic_bus) {
  SourceList list;
  list.sources.push_back(AudioSource{"mic", queue_of(3840, [](std::size_t) { return 0.25f; }), 1.0f, false});
  list.sources.push_back(AudioSource{"mic", queue_of(3840, [](std::size_t) { return 0.25f; }), 1.0f, false});
  list.sources.push_back(AudioSource{"Mic", queue_of(3840, [](std::size_t) { return 0.125f; }), 1.0f, false});
  MixScratch scratch;
  mix_pass(list, 480, true, scratch);
  auto out = floats_of(scratch.out);
  EXPECT_EQ(out[2], 0.125f);  // "Mic" is an application
  EXPECT_EQ(out[4], 0.5f);
  EXPECT_EQ(out[0], 0.625f);
}

TEST(Mixer, no_sources_give_silence_in_the_configured_channel_count) {
  SourceList list;
  MixScratch scratch;
  mix_pass(list, 480, false, scratch);
  EXPECT_EQ(scratch.out.size(), 480u * 2 * 4);
  mix_pass(list, 480, true, scratch);
  EXPECT_EQ(scratch.out.size(), 480u * 6 * 4);
  for (auto b : scratch.out) ASSERT_EQ(b, 0);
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

// Reads until end of file; returns the bytes.
std::size_t read_to_end(int fd) {
  std::size_t total = 0;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

TEST(MixerLoop, writes_whole_frames_at_the_clock_pace_and_closes_the_pipe_on_stop) {
  auto pipe = make_pipe();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sources = std::make_shared<SourceList>();
  auto reader = std::async(std::launch::async, [fd = pipe.read_end.get()] { return read_to_end(fd); });
  auto t0 = std::chrono::steady_clock::now();
  std::thread mixer(mix_audio_loop, stop, sources, std::move(pipe.write_end), true);
  std::this_thread::sleep_for(1s);
  auto t_stop = std::chrono::steady_clock::now();
  stop->store(true);
  mixer.join();
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the pipe was not closed";
  std::size_t bytes = reader.get();
  ASSERT_EQ(bytes % (6 * 4), 0u);
  double frames = static_cast<double>(bytes / (6 * 4));
  double upper = std::chrono::duration<double>(t1 - t0).count() * 48000;
  double lower = (std::chrono::duration<double>(t_stop - t0).count() - 0.25) * 48000;
  EXPECT_LE(frames, upper);
  EXPECT_GE(frames, lower);
}

TEST(MixerLoop, a_stop_is_seen_while_ffmpeg_is_not_reading) {
  auto pipe = make_pipe();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sources = std::make_shared<SourceList>();
  auto done = std::async(std::launch::async, mix_audio_loop, stop, sources, std::move(pipe.write_end), true);
  // Nobody reads: the pipe fills within a few passes and the mixer waits on it.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
  stop->store(true);
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "the mixer hung in a write";
  EXPECT_GT(read_to_end(pipe.read_end.get()), 0u);
}

TEST(MixerLoop, ends_by_itself_without_dying_when_ffmpeg_goes_away) {
  auto pipe = make_pipe();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sources = std::make_shared<SourceList>();
  auto done = std::async(std::launch::async, mix_audio_loop, stop, sources, std::move(pipe.write_end), false);
  std::this_thread::sleep_for(100ms);
  pipe.read_end.reset();  // FFmpeg exited
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(stop->load());
}

}  // namespace
