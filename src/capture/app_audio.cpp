#include "capture/app_audio.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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
constexpr auto kPumpPeriod = 100ms;
constexpr double kCaptureRate = 48000;

struct RunningCapture {
  std::string exe;
  std::stop_source stop;
  std::shared_ptr<Wake> wake;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

bool same_levels(const AppVolumes& a, const AppVolumes& b) {
  return a.other_apps_volume == b.other_apps_volume && a.app_volumes == b.app_volumes;
}

// What the sound server's thread does with each fragment of a capture's streams: sums the streams of the
// application and hands what every playing stream has delivered to the mixer's queue. The capture thread only
// changes which streams count. Lock order: the feed, then the queue.
struct CaptureFeed {
  std::mutex mutex;
  StreamSum sum;
  std::set<std::uint32_t> live;  // the uncorked streams
  std::vector<float> ready;
  std::shared_ptr<SampleQueue> queue;

  void add(std::uint32_t stream, std::span<const float> samples, AudioClock::time_point newest) {
    std::lock_guard guard(mutex);
    add_stream_samples(sum, stream, samples);
    ready.clear();
    take_ready(sum, live, ready);
    if (ready.empty()) return;
    // The newest ready sample is older than the one that just arrived by what this stream still has pending.
    auto pending = std::chrono::duration<double>(static_cast<double>(sum.written[stream]) / (2 * kCaptureRate));
    queue->push(ready, newest - std::chrono::duration_cast<AudioClock::duration>(pending));
  }
  void forget(std::uint32_t stream) {
    std::lock_guard guard(mutex);
    forget_stream(sum, stream);
    live.erase(stream);
    queue->set_idle(live.empty());
  }
  void set_playing(std::uint32_t stream, bool playing) {
    std::lock_guard guard(mutex);
    if (playing) live.insert(stream);
    else live.erase(stream);
    queue->set_idle(live.empty());
  }
  bool any_playing() {
    std::lock_guard guard(mutex);
    return !live.empty();
  }
};

bool still_listed(audio::Connection& connection, std::uint32_t index) {
  auto list = audio::playback_streams(connection);
  if (!list) return true;
  return std::any_of(list->begin(), list->end(), [&](const audio::PlaybackStream& s) { return s.index == index; });
}

// The manager's connection to the sound server, watched for changes of the playback streams; made again after
// the server went away.
struct ManagerConnection {
  std::shared_ptr<audio::Connection> connection;

  audio::Connection* get(const std::shared_ptr<Wake>& wake) {
    if (connection && audio::connection_failure(*connection)) connection.reset();
    if (!connection) {
      auto made = audio::connect();
      if (!made) return nullptr;
      if (!audio::watch(**made, audio::Watch::PlaybackStreams, [wake] { wake->poke(); })) return nullptr;
      connection = std::move(*made);
    }
    return connection.get();
  }
};

void stop_captures(std::map<std::uint32_t, RunningCapture>& running, const std::vector<std::uint32_t>& pids,
                   SourceList& sources) {
  for (std::uint32_t pid : pids) {
    auto node = running.extract(pid);
    RunningCapture& capture = node.mapped();
    capture.stop.request_stop();
    capture.thread.join();
    log_fmt("[audio] stopped capturing {}", capture.exe);
    std::string name = std::to_string(pid);
    std::lock_guard guard(sources.mutex);
    // Its counts stay for the line at the recorder's stop.
    for (const AudioSource& s : sources.sources) {
      if (s.name != name) continue;
      std::lock_guard queue_guard(s.queue->mutex);
      sources.ended.push_back(EndedSource{s.label.empty() ? s.name : s.label, s.queue->totals});
    }
    std::erase_if(sources.sources, [&](const AudioSource& s) { return s.name == name; });
  }
}

void start_capture(std::map<std::uint32_t, RunningCapture>& running, std::uint32_t pid, const WantedApp& want,
                   SourceList& sources, const std::shared_ptr<CaptureClaims>& claims, bool first_look,
                   std::chrono::milliseconds relist) {
  auto queue = std::make_shared<SampleQueue>();
  {
    std::lock_guard guard(sources.mutex);
    sources.sources.push_back(
        AudioSource{std::to_string(pid), queue, want.gain, {}, want.app.exe, first_look && want.app.active});
  }
  RunningCapture capture{want.app.exe, std::stop_source(), std::make_shared<Wake>(), std::thread(),
                         std::make_shared<std::atomic<bool>>(false)};
  capture.thread = std::thread([exe = want.app.exe, queue, stop = capture.stop.get_token(), pid, claims,
                                wake = capture.wake, relist, ended = capture.ended] {
    capture_process_audio(exe, queue, stop, pid, claims, wake, relist);
    ended->store(true);
  });
  log_line(capturing_line(want.app, want.gain));
  running.emplace(pid, std::move(capture));
}

void update_gains(SourceList& sources, const std::map<std::uint32_t, WantedApp>& wanted) {
  std::lock_guard guard(sources.mutex);
  for (auto& source : sources.sources) {
    auto pid = text::parse_u32(source.name);
    if (!pid) continue;
    if (auto it = wanted.find(*pid); it != wanted.end()) source.gain = it->second.gain;
  }
}

// Publishes the captured pids. Every capture looks at its streams again when the set or the server's playback
// streams changed: one that has nothing playing sleeps until told.
void publish_claims(CaptureClaims& claims, const std::map<std::uint32_t, WantedApp>& wanted,
                    std::map<std::uint32_t, RunningCapture>& running, bool streams_changed) {
  std::set<std::uint32_t> claimed;
  for (const auto& [pid, _] : wanted) claimed.insert(pid);
  bool changed = claims.pids.with_locked([&](std::set<std::uint32_t>& pids) {
    if (pids == claimed) return false;
    pids = std::move(claimed);
    return true;
  });
  if (!changed && !streams_changed) return;
  for (auto& [_, capture] : running) capture.wake->poke();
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

void app_audio_manager(std::stop_token stop, std::shared_ptr<SharedGuarded<AppVolumes>> volumes,
                       std::shared_ptr<SourceList> sources, AppAudioPeriods periods) {
  if (stop.stop_requested()) return;
  std::map<std::uint32_t, RunningCapture> running;
  auto claims = std::make_shared<CaptureClaims>();
  auto wake = std::make_shared<Wake>();
  ManagerConnection server;
  std::optional<AppVolumes> last_levels;
  bool streams_changed = true;
  bool first_look = true;
  auto listed_at = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    AppVolumes levels = volumes->read();
    bool capture_ended = std::any_of(running.begin(), running.end(), [](const auto& r) { return r.second.ended->load(); });
    bool levels_changed = !last_levels || !same_levels(levels, *last_levels);
    bool relist = std::chrono::steady_clock::now() - listed_at >= periods.relist;
    // A cycle when something it depends on changed, and every few seconds whatever the server said.
    if (streams_changed || levels_changed || capture_ended || relist) {
      listed_at = std::chrono::steady_clock::now();
      audio::Connection* connection = server.get(wake);
      auto listed = connection ? list_audio_apps(*connection) : Result<std::vector<AudioApp>>(std::vector<AudioApp>{});
      if (!listed) {
        // A failed listing says nothing of what plays: the captures go on, and the next look lists again.
        log_fmt("[audio] {}: listed again shortly", listed.error());
        listed_at -= periods.relist;
        streams_changed = wake->wait(stop, kRescanAfter) || streams_changed;
        continue;
      }
      auto wanted = wanted_apps(*listed, levels);
      std::vector<std::uint32_t> to_stop;
      for (const auto& [pid, capture] : running)
        if (!wanted.contains(pid) || capture.ended->load()) to_stop.push_back(pid);
      stop_captures(running, to_stop, *sources);
      publish_claims(*claims, wanted, running, streams_changed);
      for (const auto& [pid, want] : wanted) {
        if (!running.contains(pid))
          start_capture(running, pid, want, *sources, claims, first_look, periods.relist);
      }
      update_gains(*sources, wanted);
      if (first_look) {
        std::lock_guard guard(sources->mutex);
        sources->apps_listed = true;
      }
      first_look = false;
      last_levels = std::move(levels);
      // Without a server the next cycle comes at the next look, like a cycle of the volume table.
      if (!connection) last_levels.reset();
    }
    streams_changed = wake->wait(stop, kRescanAfter);
  }
  // The recorder discards the whole source list, so only the threads are ended here.
  for (auto& [_, capture] : running) capture.stop.request_stop();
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

std::map<std::uint32_t, bool> capture_streams(std::span<const audio::PlaybackStream> streams, std::uint32_t pid,
                                              const std::set<std::uint32_t>& claimed, const ParentTable& parents,
                                              std::uint32_t own_pid) {
  std::map<std::uint32_t, bool> mine;
  for (const auto& s : streams) {
    auto owner = text::parse_u32(s.process_id);
    if (!owner || *owner == 0 || in_process_tree(*owner, own_pid, parents)) continue;
    if (owning_capture(*owner, claimed, parents) == pid) mine.emplace(s.index, !s.corked);
  }
  return mine;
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

namespace {

// The playback streams of the server that belong to capture `pid`, with whether each plays now.
Result<std::map<std::uint32_t, bool>> streams_of(audio::Connection& connection, std::uint32_t pid,
                                                 CaptureClaims& claims) {
  auto list = TRY(audio::playback_streams(connection));
  auto claimed = claims.pids.copy();
  claimed.insert(pid);
  return capture_streams(list, pid, claimed, ancestor_table(stream_owner_pids(list)),
                         static_cast<std::uint32_t>(::getpid()));
}

using CapturedStreams = std::map<std::uint32_t, std::unique_ptr<audio::PlaybackCapture>>;

// Brings the captured streams in line with the server's: drops those that ended or are no longer this
// capture's, and starts capturing new ones.
Result<void> follow_streams(const std::shared_ptr<audio::Connection>& connection, std::uint32_t pid,
                            CaptureClaims& claims, const std::shared_ptr<CaptureFeed>& feed, CapturedStreams& streams,
                            const std::shared_ptr<Wake>& wake) {
  // Gone, or moved to another output: the listing tells which.
  auto mine = TRY(streams_of(*connection, pid, claims));
  for (auto it = streams.begin(); it != streams.end();) {
    if (mine.contains(it->first) && !it->second->ended()) {
      ++it;
      continue;
    }
    std::uint32_t index = it->first;
    it = streams.erase(it);  // no callback of it runs after this
    feed->forget(index);
  }
  for (const auto& [index, playing] : mine) {
    feed->set_playing(index, playing);
    if (streams.contains(index)) continue;
    audio::PlaybackCallbacks callbacks{
        .samples = [feed, index](std::span<const float> samples, audio::SampleTime newest) {
          feed->add(index, samples, newest);
        },
        .ended = [wake] { wake->poke(); },
    };
    auto capture = audio::capture_playback_stream(connection, index, std::move(callbacks));
    if (!capture) {
      if (still_listed(*connection, index)) return fail(capture.error());
      feed->forget(index);
      continue;  // it ended meanwhile
    }
    streams.emplace(index, std::move(*capture));
  }
  return {};
}

}  // namespace

// On Linux a process's sound is the sum of its playback streams (and those of its children that no closer
// capture claims); each stream is recorded through the monitor of the output it plays on. The server hands a
// monitor each block the output mixes, every few milliseconds for an application with a small buffer, so the
// connection has no thread of its own: this thread pumps it every kPumpPeriod and takes all that came at once.
void capture_process_audio(std::string exe, std::shared_ptr<SampleQueue> queue, std::stop_token stop,
                           std::uint32_t pid, std::shared_ptr<CaptureClaims> claims, std::shared_ptr<Wake> wake,
                           std::chrono::milliseconds relist) {
  auto failed = [&](std::string_view why) { log_fmt("[audio] capture of {} ended: {}", exe, why); };
  auto connected = audio::connect_pumped();
  if (!connected) return failed(connected.error());
  std::shared_ptr<audio::Connection> connection = *connected;
  if (auto r = audio::watch(*connection, audio::Watch::PlaybackStreams, [wake] { wake->poke(); }); !r)
    return failed(r.error());

  auto feed = std::make_shared<CaptureFeed>();
  feed->queue = queue;
  CapturedStreams streams;  // destroyed before the connection
  bool changed = true;
  auto listed_at = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    audio::pump(*connection);
    if (auto failure = audio::connection_failure(*connection)) return failed(*failure);
    // The streams are looked at again on every word of a change, and every few seconds without one.
    if (changed || std::chrono::steady_clock::now() - listed_at >= relist) {
      listed_at = std::chrono::steady_clock::now();
      if (auto r = follow_streams(connection, pid, *claims, feed, streams, wake); !r) return failed(r.error());
    }
    // A change reported while pumping, or the manager's word of a change, end the pause early. With nothing
    // playing there is little to pump: the thread sleeps until told, or until the next look at its streams.
    changed = wake->wait(stop, feed->any_playing() ? kPumpPeriod : relist);
  }
}

}  // namespace zembra
