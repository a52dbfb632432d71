// Mixer CPU per second of 6-channel audio with 8 sources.
//
//   loop: the real mix_audio_loop thread for N seconds (default 10): its own CPU clock and its wake-ups (the
//         thread's voluntary context switches), fed by 8 producer threads that push 50 ms of stereo every
//         50 ms as the sound server's fragments arrive, writing to a pipe that a reader drains as FFmpeg
//         would. This is the figure to hold against the goal (below 0.1 % of one core, pacing included).
//   pass: one mix_pass of 100 ms (4800 frames, one period) over 8 sources in place, in a tight loop: the pure
//         mixing cost without sleeping, waking and writing.
// Usage: mixer_bench [seconds]
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/mixer.h"

using namespace zembra;
using namespace std::chrono_literals;

namespace {

constexpr int kSources = 8;
constexpr auto kFragment = 50ms;
constexpr std::size_t kSamplesPerFragment = 2 * kMixRate * 50 / 1000;

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double stat_cpu_seconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + 24);
  }
  return 0;
}

std::shared_ptr<SourceList> make_sources() {
  auto list = std::make_shared<SourceList>();
  for (int i = 0; i < kSources; ++i) {
    std::string name = i == 0 ? "mic" : std::to_string(1000 + i);
    list->sources.push_back(AudioSource{name, std::make_shared<SampleQueue>(), 0.8f});
  }
  return list;
}

std::vector<float> tone(std::size_t samples, float value) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = i % 2 ? value : -value;
  return out;
}

void bench_loop(double seconds) {
  auto sources = make_sources();
  std::stop_source stop;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);  // as the recorder makes FFmpeg's sound pipe

  std::atomic<bool> producers_stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < kSources; ++i) {
    auto queue = sources->sources[static_cast<std::size_t>(i)].queue;
    producers.emplace_back([queue, &producers_stop, i] {
      auto fragment = tone(kSamplesPerFragment, 0.01f * static_cast<float>(i + 1));
      auto next = std::chrono::steady_clock::now();
      while (!producers_stop.load()) {
        next += kFragment;
        std::this_thread::sleep_until(next);
        queue->push(fragment);
      }
    });
  }
  std::thread reader([fd = fds[0]] {
    std::vector<char> buf(1 << 16);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
  });

  std::atomic<pid_t> mixer_tid{0};
  std::thread mixer([&, fd = fds[1]] {
    mixer_tid = static_cast<pid_t>(syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "mixer");  // to tell it apart in a profile
    mix_audio_loop(stop.get_token(), sources, proc::UniqueFd(fd), true, AudioClock::now());
  });
  clockid_t clock{};
  pthread_getcpuclockid(mixer.native_handle(), &clock);
  std::this_thread::sleep_for(kMixDelay + 500ms);  // past the first passes
  double cpu0 = thread_cpu_seconds(clock);
  double stat0 = stat_cpu_seconds(mixer_tid);
  long wakes0 = voluntary_switches(mixer_tid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = thread_cpu_seconds(clock);
  double stat1 = stat_cpu_seconds(mixer_tid);
  long wakes1 = voluntary_switches(mixer_tid);
  std::printf("(the kernel's accounting of the thread: %.3f ms CPU per second)\n", (stat1 - stat0) * 1000 / seconds);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop.request_stop();
  mixer.join();
  producers_stop.store(true);
  for (auto& p : producers) p.join();
  reader.join();
  close(fds[0]);

  double cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / wall;
  double percent = cpu_ms_per_s / 10.0;
  std::printf("loop: 6 channels, %d sources, %.1f s of audio: %.3f ms CPU per second of audio = %.4f %% of one "
              "core%s, %.1f wake-ups a second\n",
              kSources, wall, cpu_ms_per_s, percent, percent < 0.1 ? " [goal met]" : " [OVER]",
              static_cast<double>(wakes1 - wakes0) / wall);
}

void bench_pass() {
  auto sources = make_sources();
  MixScratch scratch;
  constexpr int kPasses = 2000;
  const std::uint64_t frames = kMixRate * kMixPeriod.count() / 1000;
  auto fragment = tone(2 * frames, 0.1f);
  auto t = AudioClock::now();
  double mixing = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    // Each pass's sound arrived just now; the producers' copying is not the mixer's cost.
    for (auto& s : sources->sources) s.queue->push(fragment, t + kMixPeriod);
    double cpu0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    mix_pass(*sources, MixWindow{t, frames}, true, scratch);
    mixing += thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    t += kMixPeriod;
  }
  double per_pass_us = mixing / kPasses * 1e6;
  double passes_per_second = 1000.0 / static_cast<double>(kMixPeriod.count());
  double ms_per_second = per_pass_us * passes_per_second / 1000;
  std::printf("pass: %llu frames, 6 channels, %d sources: %.1f us per pass = %.3f ms CPU per second of audio "
              "(%.4f %% of one core)\n",
              static_cast<unsigned long long>(frames), kSources, per_pass_us, ms_per_second, ms_per_second / 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(seconds > 0)) seconds = 10.0;
  bench_pass();
  bench_loop(seconds);
  return 0;
}
