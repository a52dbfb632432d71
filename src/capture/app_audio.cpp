#include "capture/app_audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/text.h"
#include "core/log.h"
#include "platform/audio.h"
#include "platform/processes.h"

namespace zembra {

namespace {

using namespace std::chrono_literals;

constexpr auto kRescanAfter = 1500ms;
constexpr auto kStopCheckStep = 50ms;
constexpr auto kCaptureWait = 200ms;

struct RunningCapture {
  std::string exe;
  StopFlag stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Waits out the pause between cycles; true when the stop flag ended it.
bool wait_for_next_cycle(const std::atomic<bool>& stop) {
  auto deadline = std::chrono::steady_clock::now() + kRescanAfter;
  while (true) {
    if (stop.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopCheckStep);
  }
}

// Wakes a capture thread: new data (`readable`) or a change of the playback streams.
struct CaptureWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool changed = true;

  void poke(bool streams_changed) {
    std::lock_guard guard(mutex);
    signalled = true;
    if (streams_changed) changed = true;
    cv.notify_one();
  }
};

struct CapturedStream {
  std::unique_ptr<audio::PlaybackCapture> capture;
  bool corked = false;
};

bool still_listed(audio::Connection& connection, std::uint32_t index) {
  auto list = audio::playback_streams(connection);
  if (!list) return true;
  return std::any_of(list->begin(), list->end(), [&](const audio::PlaybackStream& s) { return s.index == index; });
}

}  // namespace

std::map<std::uint32_t, WantedApp> wanted_apps(std::span<const AudioApp> apps, const AppVolumes& volumes) {
  std::map<std::uint32_t, WantedApp> wanted;
  for (const auto& app : apps) {
    auto it = volumes.app_volumes.find(app.exe);
    float gain = it != volumes.app_volumes.end() ? it->second : volumes.other_apps_volume;
    if (gain > 0.0f) wanted.insert_or_assign(app.pid, WantedApp{app, gain});
  }
  return wanted;
}

std::string capturing_line(const AudioApp& app, float gain) {
  return fmt::format("[audio] capturing {} ({}) at {:.0f}%", app.name, app.exe, static_cast<double>(gain) * 100.0);
}

void app_audio_manager(StopFlag stop, std::shared_ptr<SharedGuarded<AppVolumes>> volumes,
                       std::shared_ptr<SourceList> sources) {
  if (stop->load()) return;
  std::map<std::uint32_t, RunningCapture> running;
  auto claims = std::make_shared<CaptureClaims>();
  while (true) {
    auto apps = scan_audio_sessions();
    AppVolumes levels = volumes->read();
    auto wanted = wanted_apps(apps, levels);

    std::vector<std::uint32_t> to_stop;
    for (const auto& [pid, capture] : running)
      if (!wanted.contains(pid) || capture.ended->load()) to_stop.push_back(pid);
    for (std::uint32_t pid : to_stop) {
      auto node = running.extract(pid);
      RunningCapture& capture = node.mapped();
      capture.stop->store(true);
      capture.thread.join();
      log_fmt("[audio] stopped capturing {}", capture.exe);
      std::string name = std::to_string(pid);
      std::lock_guard guard(sources->mutex);
      std::erase_if(sources->sources, [&](const AudioSource& s) { return s.name == name; });
    }

    std::set<std::uint32_t> claimed;
    for (const auto& [pid, _] : wanted) claimed.insert(pid);
    claims->pids.set(std::move(claimed));
    claims->generation.fetch_add(1);

    for (const auto& [pid, want] : wanted) {
      if (running.contains(pid)) continue;
      auto queue = std::make_shared<SampleQueue>();
      {
        std::lock_guard guard(sources->mutex);
        sources->sources.push_back(AudioSource{std::to_string(pid), queue, want.gain, false});
      }
      auto capture_stop = std::make_shared<std::atomic<bool>>(false);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([exe = want.app.exe, queue, capture_stop, pid, claims, ended] {
        capture_process_audio(exe, queue, capture_stop, pid, claims);
        ended->store(true);
      });
      log_line(capturing_line(want.app, want.gain));
      running.emplace(pid, RunningCapture{want.app.exe, capture_stop, std::move(thread), ended});
    }

    {
      std::lock_guard guard(sources->mutex);
      for (auto& source : sources->sources) {
        auto pid = text::parse_u32(source.name);
        if (!pid) continue;
        if (auto it = wanted.find(*pid); it != wanted.end()) source.gain = it->second.gain;
      }
    }

    if (wait_for_next_cycle(*stop)) break;
  }
  // The recorder discards the whole source list, so only the threads are ended here.
  for (auto& [_, capture] : running) capture.stop->store(true);
  for (auto& [_, capture] : running) capture.thread.join();
}

std::optional<std::uint32_t> owning_capture(std::uint32_t owner, const std::set<std::uint32_t>& claimed,
                                            const std::unordered_map<std::uint32_t, std::uint32_t>& parents) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t pid = owner;
  while (true) {
    if (claimed.contains(pid)) return pid;
    if (!visited.insert(pid).second) return std::nullopt;
    auto it = parents.find(pid);
    if (it == parents.end() || it->second == 0) return std::nullopt;
    pid = it->second;
  }
}

void add_stream_samples(StreamSum& sum, std::uint32_t stream, std::span<const float> samples) {
  std::size_t& at = sum.written[stream];
  std::size_t end = at + samples.size();
  if (sum.pending.size() < end) sum.pending.resize(end, 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) sum.pending[at + i] += samples[i];
  at = end;
}

void forget_stream(StreamSum& sum, std::uint32_t stream) { sum.written.erase(stream); }

void take_ready(StreamSum& sum, const std::set<std::uint32_t>& live, std::vector<float>& out) {
  const std::size_t total = sum.pending.size();
  std::size_t ready = total;
  for (std::uint32_t stream : live) {
    auto it = sum.written.find(stream);
    ready = std::min(ready, it == sum.written.end() ? std::size_t{0} : it->second);
  }
  if (total > sum.max_lag) ready = std::max(ready, total - sum.max_lag);
  ready -= ready % 2;  // whole stereo frames
  if (ready == 0) return;
  out.insert(out.end(), sum.pending.begin(), sum.pending.begin() + static_cast<std::ptrdiff_t>(ready));
  sum.pending.erase(sum.pending.begin(), sum.pending.begin() + static_cast<std::ptrdiff_t>(ready));
  for (auto& [_, written] : sum.written) written = written > ready ? written - ready : 0;
}

// On Linux a process's sound is the sum of its playback streams (and those of its children that no closer
// capture claims); each stream is recorded through the monitor of the output it plays on.
void capture_process_audio(std::string exe, std::shared_ptr<SampleQueue> queue, StopFlag stop, std::uint32_t pid,
                           std::shared_ptr<CaptureClaims> claims) {
  auto failed = [&](std::string_view why) { log_fmt("[audio] capture of {} ended: {}", exe, why); };
  auto connected = audio::connect();
  if (!connected) return failed(connected.error());
  std::shared_ptr<audio::Connection> connection = *connected;
  auto wake = std::make_shared<CaptureWake>();
  if (auto r = audio::watch_playback_streams(*connection, [wake] { wake->poke(true); }); !r) return failed(r.error());

  std::map<std::uint32_t, CapturedStream> streams;  // destroyed before the connection
  StreamSum sum;
  std::vector<float> chunk;
  std::vector<float> ready;
  std::uint64_t seen_generation = 0;
  bool first = true;

  while (!stop->load()) {
    bool changed = false;
    {
      std::lock_guard guard(wake->mutex);
      changed = wake->changed;
      wake->changed = false;
      wake->signalled = false;
    }
    std::uint64_t generation = claims->generation.load();
    if (first || generation != seen_generation) changed = true;
    first = false;
    seen_generation = generation;

    if (changed) {
      auto list = audio::playback_streams(*connection);
      if (!list) return failed(list.error());
      auto claimed = claims->pids.copy();
      claimed.insert(pid);
      auto parents = processes::parent_table().value_or(std::unordered_map<std::uint32_t, std::uint32_t>{});
      std::map<std::uint32_t, bool> mine;  // stream index -> corked
      for (const auto& s : *list) {
        auto owner = text::parse_u32(s.process_id);
        if (!owner || *owner == 0) continue;
        if (owning_capture(*owner, claimed, parents) == pid) mine.emplace(s.index, s.corked);
      }
      for (auto it = streams.begin(); it != streams.end();) {
        if (mine.contains(it->first)) {
          ++it;
          continue;
        }
        forget_stream(sum, it->first);
        it = streams.erase(it);
      }
      for (const auto& [index, corked] : mine) {
        if (auto it = streams.find(index); it != streams.end()) {
          it->second.corked = corked;
          continue;
        }
        auto capture = audio::capture_playback_stream(connection, index, [wake] { wake->poke(false); });
        if (!capture) {
          if (still_listed(*connection, index)) return failed(capture.error());
          continue;  // it ended meanwhile
        }
        streams.emplace(index, CapturedStream{std::move(*capture), corked});
      }
    }

    // Read every stream until empty, so that a burst never leaves data behind for the next wake.
    std::set<std::uint32_t> live;
    for (auto it = streams.begin(); it != streams.end();) {
      chunk.clear();
      it->second.capture->read(chunk);
      if (!chunk.empty()) add_stream_samples(sum, it->first, chunk);
      if (it->second.capture->ended()) {
        // Gone, or moved to another output: the next listing tells which.
        forget_stream(sum, it->first);
        it = streams.erase(it);
        wake->poke(true);
        continue;
      }
      if (!it->second.corked) live.insert(it->first);
      ++it;
    }
    ready.clear();
    take_ready(sum, live, ready);
    if (!ready.empty()) {
      std::lock_guard guard(queue->mutex);
      queue->samples.insert(queue->samples.end(), ready.begin(), ready.end());
    }
    if (auto failure = audio::connection_failure(*connection)) return failed(*failure);

    std::unique_lock lock(wake->mutex);
    wake->cv.wait_for(lock, kCaptureWait, [&] { return wake->signalled; });
  }
}

}  // namespace zembra
