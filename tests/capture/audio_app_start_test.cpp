// An application's sound in the recording whenever it plays, whether its stream appeared before, at or after
// the recorder's start, on a machine kept busy: a real X server, a real PulseAudio server, the real FFmpeg.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>
#include <mutex>
#include <string>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "av_sync.h"
#include "capture/disk_buffer.h"
#include "capture/ram_buffer.h"
#include "capture/recorder.h"
#include "capture/replay.h"
#include "capture_test_env.h"
#include "common/spawn.h"
#include "common/text.h"
#include "fakes/outside_process.h"
#include "private_servers.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class StreamStart { Before, At, After };

// The cores this process may run on (CI may pin the suite to a few of the machine's).
unsigned cores_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Busy threads at the test's own priority, as a game keeping every core busy: the app's threads wait for a core.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!done_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyThreads() { stop(); }
  void stop() {
    done_ = true;
    threads_.clear();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::jthread> threads_;
};

fs::path join_segments(const fs::path& dir) {
  fs::path out = testing::test_root() / "joined.ts";
  std::ofstream file(out, std::ios::binary);
  for (const auto& segment : list_segments(dir)) file << testing::read_text(segment.path);
  return out;
}

fs::path write_ram(RamReplayBuffer& buffer) {
  fs::path out = testing::test_root() / "ram.ts";
  auto snap = snapshot_newest_chunks(buffer, std::numeric_limits<std::size_t>::max());
  std::ofstream file(out, std::ios::binary);
  if (!snap) return out;
  file.write(reinterpret_cast<const char*>(snap->pat.data()), 188);
  file.write(reinterpret_cast<const char*>(snap->pmt.data()), 188);
  for (const auto& chunk : snap->chunks) file.write(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  file.write(reinterpret_cast<const char*>(snap->current->data()), snap->current->size());
  return out;
}

// The first and the last presentation time of the recording's sound, in seconds.
std::optional<std::pair<double, double>> audio_span(const fs::path& recording) {
  auto out = proc::run({.program = "ffprobe",
                        .args = {"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time", "-of",
                                 "csv=p=0", recording.string()}},
                       60s);
  if (!out || !out->status.success()) return std::nullopt;
  std::vector<double> times;
  for (auto line : text::split_lines(out->out)) {
    if (!line.empty()) times.push_back(std::strtod(std::string(line).c_str(), nullptr));
  }
  if (times.empty()) return std::nullopt;
  return std::pair{*std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end())};
}

class AppSoundAtStart : public ::testing::TestWithParam<std::tuple<bool, StreamStart>> {};

TEST_P(AppSoundAtStart, the_playing_applications_sound_is_recorded_from_its_first_moment) {
  const auto [ram, when] = GetParam();
  if (auto missing = testing::PrivatePulse::missing_programs()) GTEST_SKIP() << *missing;
  auto display = testing::PrivateDisplay::start(320, 180);
  ASSERT_TRUE(display) << "Xvfb could not start";
  auto pulse = testing::PrivatePulse::start(
      "start-" + std::to_string(static_cast<int>(when)) + (ram ? "r" : "d"),
      "load-module module-null-sink sink_name=game rate=48000 channels=2\nset-default-sink game\n");
  ASSERT_TRUE(pulse) << pulse.error();
  testing::LogWatch log;

  auto start_marker = [&] {
    return testing::OutsideProcess::start({.program = ZEMBRA_AV_MARKER,
                                           // A buffer large enough that the busy threads never starve its stream.
                                           .args = {"--period-ms", "500", "--flash-ms", "100", "--latency-ms", "200"},
                                           .stdout_mode = proc::Stdio::Pipe,
                                           .extra_env = pulse.value()->env()});
  };
  Settings settings = testing::light_settings(ram);
  settings.record_system_audio = true;
  settings.clip_seconds = 5;
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();

  // The marker goes first, so that its output ends for the reader.
  std::optional<avsync::MarkerLog> output;
  std::optional<testing::OutsideProcess> marker;
  if (when == StreamStart::Before) {
    auto started = start_marker();
    ASSERT_TRUE(started) << started.error();
    marker.emplace(std::move(*started));
    output.emplace(marker->stdout_pipe.get());
    ASSERT_TRUE(testing::wait_until([&] { return avsync::plays_sound(marker->pid()); }, 10s));
  }
  BusyThreads load(cores_to_run_on());
  if (when == StreamStart::At) {
    auto started = start_marker();
    ASSERT_TRUE(started) << started.error();
    marker.emplace(std::move(*started));
    output.emplace(marker->stdout_pipe.get());
  }
  auto recorder = start_recorder(settings, "x264", testing::app_buffer_dir(), volumes);
  ASSERT_TRUE(recorder) << recorder.error();
  const auto origin = recorder->origin.steady;
  if (when == StreamStart::After) {
    std::this_thread::sleep_for(1500ms);
    auto started = start_marker();
    ASSERT_TRUE(started) << started.error();
    marker.emplace(std::move(*started));
    output.emplace(marker->stdout_pipe.get());
  }
  ASSERT_TRUE(testing::wait_until([&] { return !output->flashes().empty(); }, 20s)) << "the marker never beeped";
  // Ten seconds of recording (with the busy threads) from its first beep. A starved machine may take longer than
  // that to bring FFmpeg's first pictures: the recording is judged once it holds enough to judge, as long as that
  // takes within the time a recorder is given for its first video.
  std::this_thread::sleep_for(10s);
  auto holds_enough = [&] {
    if (!ram) return list_segments(testing::app_buffer_dir()).size() >= 8;
    auto covered = recorder->ram->buffer->with_locked(
        [](const RamBufferContents& b) { return seconds_covered_from(b, 0); });
    return covered && *covered >= settings.clip_seconds;
  };
  ASSERT_TRUE(testing::wait_until(holds_enough, 30s, 250ms)) << "the recording never came to hold enough to judge";
  load.stop();
  fs::path recording;
  if (ram) recording = write_ram(*recorder->ram->buffer);
  stop_recorder(std::move(*recorder));
  if (!ram) recording = join_segments(testing::app_buffer_dir());
  marker->signal(SIGTERM);
  auto played = output->flashes();
  ASSERT_FALSE(played.empty());

  auto marks = avsync::find_marks(recording);
  ASSERT_TRUE(marks) << marks.error();
  auto span = audio_span(recording);
  ASSERT_TRUE(span) << "the recording has no sound";
  // From the marker's first beep to the end of the recording's sound, on the sound's own timeline (its first
  // sample was played at the recorder's origin): a stream that plays at the start is heard from the first
  // moment, one that appears later within a second.
  const double origin_s = std::chrono::duration<double>(origin.time_since_epoch()).count();
  double from = when == StreamStart::Before ? 0.3 : played.front().due - origin_s + 1.0;
  double to = span->second - span->first - 0.3;
  std::vector<double> beeps;
  for (double t : marks->beeps) beeps.push_back(t - span->first);
  std::string seen;
  for (double t : beeps) seen += fmt::format(" {:.2f}", t);
  SCOPED_TRACE("beeps (s):" + seen + "\n" + log.text());
  ASSERT_GT(to, from + 3) << "the recording is too short to judge";
  // The marker beeps every half second. On a busy machine it may itself miss one now and then; two in a row
  // missing is sound the recording lost.
  std::vector<double> checked = {from};
  for (double t : beeps)
    if (t > from && t < to) checked.push_back(t);
  checked.push_back(to);
  for (std::size_t i = 1; i < checked.size(); ++i) {
    EXPECT_LE(checked[i] - checked[i - 1], 1.1)
        << "no sound of the playing application from " << checked[i - 1] << " s to " << checked[i] << " s";
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<bool, StreamStart>>& info) {
  static const char* const kWhen[] = {"before", "at", "after"};
  return std::string(std::get<0>(info.param) ? "ram_" : "disk_") + kWhen[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Streams, AppSoundAtStart,
                         ::testing::Values(std::tuple{false, StreamStart::Before}, std::tuple{false, StreamStart::At},
                                           std::tuple{false, StreamStart::After}, std::tuple{true, StreamStart::Before}),
                         case_name);

}  // namespace
}  // namespace zembra
