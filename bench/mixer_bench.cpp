// Mixer CPU per second of 6-channel audio with 8 sources.
//
// Two figures:
//   loop: the real mix_audio_loop thread for N seconds (default 10), its own CPU clock (CLOCK of the thread),
//         fed by 8 producer threads appending 10 ms of stereo each 10 ms, writing to a pipe that a reader drains
//         as FFmpeg would. This is the figure to hold against the goal (below 0.1 % of one core).
//   pass: one mix_pass of 480 frames (10 ms) over 8 primed sources, in a tight loop; the pure mixing cost
//         without sleeping, waking and writing.
//   pacing baseline: a thread that only sleeps 10 ms at a time, measured the same way. The loop cannot cost
//         less than this (100 wake-ups a second are its design); on a virtual machine whose timer wake-ups are
//         expensive it dominates the loop's figure, so "loop minus baseline" is the mixer's own cost.
// Usage: mixer_bench [seconds]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "capture/mixer.h"

using namespace zembra;
using namespace std::chrono_literals;

namespace {

constexpr int kSources = 8;
constexpr std::size_t kSamplesPer10ms = 960;

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<SourceList> make_sources() {
  auto list = std::make_shared<SourceList>();
  for (int i = 0; i < kSources; ++i) {
    std::string name = i == 0 ? "mic" : std::to_string(1000 + i);
    list->sources.push_back(AudioSource{name, std::make_shared<SampleQueue>(), 0.8f, false});
  }
  return list;
}

void fill(SampleQueue& q, std::size_t samples, float value) {
  std::lock_guard guard(q.mutex);
  for (std::size_t i = 0; i < samples; ++i) q.samples.push_back(i % 2 ? value : -value);
}

double bench_loop(double seconds) {
  auto sources = make_sources();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int fds[2];
  if (pipe(fds) != 0) std::abort();

  std::atomic<bool> producers_stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < kSources; ++i) {
    auto queue = sources->sources[static_cast<std::size_t>(i)].queue;
    producers.emplace_back([queue, &producers_stop, i] {
      auto next = std::chrono::steady_clock::now();
      while (!producers_stop.load()) {
        fill(*queue, kSamplesPer10ms, 0.01f * static_cast<float>(i + 1));
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::thread reader([fd = fds[0]] {
    std::vector<char> buf(1 << 16);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
  });

  std::thread mixer(mix_audio_loop, stop, sources, proc::UniqueFd(fds[1]), true);
  clockid_t clock{};
  pthread_getcpuclockid(mixer.native_handle(), &clock);
  double cpu0 = thread_cpu_seconds(clock);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = thread_cpu_seconds(clock);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop->store(true);
  mixer.join();
  producers_stop.store(true);
  for (auto& p : producers) p.join();
  reader.join();
  close(fds[0]);

  double cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / wall;
  std::printf("loop: 6 channels, %d sources, %.1f s of audio: %.3f ms CPU per second of audio (%.4f %% of one core)\n",
              kSources, wall, cpu_ms_per_s, cpu_ms_per_s / 10.0);
  return cpu_ms_per_s;
}

double bench_baseline(double seconds) {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop.load()) std::this_thread::sleep_for(10ms);
  });
  clockid_t clock{};
  pthread_getcpuclockid(sleeper.native_handle(), &clock);
  double cpu0 = thread_cpu_seconds(clock);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = thread_cpu_seconds(clock);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop.store(true);
  sleeper.join();
  double cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / wall;
  std::printf("pacing baseline: a thread sleeping 10 ms at a time: %.3f ms CPU per second (%.4f %% of one core)\n",
              cpu_ms_per_s, cpu_ms_per_s / 10.0);
  return cpu_ms_per_s;
}

void bench_pass() {
  auto sources = make_sources();
  for (auto& s : sources->sources) fill(*s.queue, 3840, 0.1f);
  MixScratch scratch;
  constexpr int kPasses = 20000;
  double cpu0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (auto& s : sources->sources) fill(*s.queue, kSamplesPer10ms, 0.1f);
    mix_pass(*sources, 480, true, scratch);
  }
  double cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  // The refill above is the producers' work; measure it alone and take it out.
  auto refill_only = make_sources();
  double r0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (auto& s : refill_only->sources) {
      fill(*s.queue, kSamplesPer10ms, 0.1f);
      std::lock_guard guard(s.queue->mutex);
      s.queue->samples.clear();
    }
  }
  double refill = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - r0;
  double per_pass_us = (cpu - refill) / kPasses * 1e6;
  std::printf("pass: 480 frames, 6 channels, %d sources: %.2f us per pass = %.3f ms CPU per second of audio "
              "(%.4f %% of one core)\n",
              kSources, per_pass_us, per_pass_us * 100 / 1000, per_pass_us * 100 / 1000 / 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(seconds > 0)) seconds = 10.0;
  bench_pass();
  double baseline = bench_baseline(seconds);
  double loop = bench_loop(seconds);
  std::printf("loop minus baseline: %.3f ms CPU per second of audio (%.4f %% of one core)\n", loop - baseline,
              (loop - baseline) / 10.0);
  return 0;
}
