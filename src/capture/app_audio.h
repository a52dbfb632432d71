// Per-application capture: a manager that keeps one capture per audible application, each feeding one mixer
// source named by the application's pid, at the application's level from the volume table.
//
// The manager sleeps until the server reports a change of the playback streams (it also looks at the volume table
// every 1.5 s, which costs a copy) and then tells every capture. While recording, the manager and every capture
// also list the streams again every 3 s whatever the server said: one missed report, or one listing that failed
// on a busy machine, would otherwise leave a steadily playing game unheard for the whole recording. A failed
// listing never ends a capture. A capture takes what its streams played every 100 ms while one plays, and
// otherwise sleeps until told or until its next look; no wait is without a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/audio_sessions.h"
#include "capture/audio_source.h"
#include "common/guarded.h"

namespace zembra {

// How long the manager and the captures go without listing the playback streams when the server reports no
// change. Tests make it long, to show that the server's report alone is heard.
struct AppAudioPeriods {
  std::chrono::milliseconds relist = std::chrono::seconds(3);
};

// The body of the manager thread; returns once `stop` is requested, after stopping every capture it started.
void app_audio_manager(std::stop_token stop, std::shared_ptr<SharedGuarded<AppVolumes>> volumes,
                       std::shared_ptr<SourceList> sources, AppAudioPeriods periods);

// Applications the manager captures, with the gain each is captured at; only gains above 0 are wanted.
struct WantedApp {
  AudioApp app;
  float gain = 0.0f;
};
std::map<std::uint32_t, WantedApp> wanted_apps(std::span<const AudioApp> apps, const AppVolumes& volumes);

// "[audio] capturing {} ({}) at {}%": the gain in percent without decimals.
std::string capturing_line(const AudioApp& app, float gain);

// The pids being captured, so that a playback stream goes to one capture only: the one of its process or of
// its nearest captured ancestor. The manager wakes every capture when the set changes.
struct CaptureClaims {
  Guarded<std::set<std::uint32_t>> pids;
};

// Which capture a playback stream of process `owner` belongs to: `owner` itself when it is claimed, else its
// nearest claimed ancestor (a loop in the chain ends the climb), else none.
std::optional<std::uint32_t> owning_capture(std::uint32_t owner, const std::set<std::uint32_t>& claimed,
                                            const std::unordered_map<std::uint32_t, std::uint32_t>& parents);

// The playback streams that capture `pid` takes, by stream index, with whether each plays now: those whose
// owner it is by owning_capture, never one of the app's own process tree (`own_pid` and below), even when the
// app itself runs below a captured application.
std::map<std::uint32_t, bool> capture_streams(std::span<const audio::PlaybackStream> streams, std::uint32_t pid,
                                              const std::set<std::uint32_t>& claimed, const ParentTable& parents,
                                              std::uint32_t own_pid);

// Sums the playback streams of one application into one sample sequence, aligned by arrival. Samples are
// handed on once every live (playing) stream has delivered them; a stream more than `max_lag` samples behind
// the furthest one counts as silent up to there, so one stalled stream cannot hold the others back.
struct StreamSum {
  std::size_t max_lag = 9600;  // 100 ms of stereo
  std::vector<float> pending;  // summed samples not yet handed on
  std::unordered_map<std::uint32_t, std::size_t> written;  // per stream: how far into `pending` it has added
};
void add_stream_samples(StreamSum& sum, std::uint32_t stream, std::span<const float> samples);
void forget_stream(StreamSum& sum, std::uint32_t stream);
// Moves the samples that are ready to the back of `out`.
void take_ready(StreamSum& sum, const std::set<std::uint32_t>& live, std::vector<float>& out);

// The body of one capture thread: every playback stream of `pid`'s process tree that `claims` gives to it,
// summed into `queue`. It sleeps on `wake` between changes of the streams or of the claims, `relist` at most.
// Returns when `stop` is requested or at its first failure (logged with `exe`).
void capture_process_audio(std::string exe, std::shared_ptr<SampleQueue> queue, std::stop_token stop,
                           std::uint32_t pid, std::shared_ptr<CaptureClaims> claims, std::shared_ptr<Wake> wake,
                           std::chrono::milliseconds relist);

}  // namespace zembra
