// The recorder supervisor: one thread for the life of the app that keeps the replay running as the user
// wants it. Every 2 s it pauses the replay while a game set to "Don't record" is in front (and resumes it
// after), restarts the recorder when the monitors changed, when no new video came for more than 8 s, or 1 s
// after FFmpeg ended, and otherwise trims the buffer to the longest configured clip length.
//
// An FFmpeg that dies before it produced any video is restarted with growing spacing (2 s, doubling up to
// 60 s) and its last log line stays the status error until a recorder produces video again.
//
// Lock order within a tick: settings, the game tracker's seen apps, paused_for, then replay_control and inside
// it the recorder slot (with the RAM buffer's lock nested), last_error after the slot is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/monitors.h"
#include "common/result.h"
#include "core/app_state.h"
#include "games/game_tracker.h"

namespace zembra {

inline constexpr auto kSupervisorTick = std::chrono::seconds(2);
inline constexpr auto kStallLimit = std::chrono::seconds(8);
inline constexpr auto kPauseWindow = std::chrono::seconds(60);
inline constexpr auto kRestartAfterEnd = std::chrono::seconds(1);
inline constexpr auto kFirstCrashBackoff = std::chrono::seconds(2);
inline constexpr auto kMaxCrashBackoff = std::chrono::seconds(60);

// The listed application the replay must pause for: among the games and the listed applications (names
// compared ignoring ASCII case), the one seen in front most recently, if it is listed and was in front at most
// 60 s before `now`. The name is returned as the tracker spells it.
std::optional<std::string> pause_target(const std::map<std::string, SeenApp>& seen,
                                        const std::vector<std::string>& dont_record, SteadyTime now);

// What the supervisor keeps between ticks.
struct SupervisorState {
  // The progress clock: the last progress value (RAM chunks pushed, or the highest segment index + 1) and when
  // it last changed.
  std::optional<std::uint64_t> last_progress;
  SteadyTime progress_time{};
  // The spacing of the next restart of an FFmpeg that died without producing video.
  std::chrono::milliseconds crash_backoff = kFirstCrashBackoff;
  // A delayed restart after FFmpeg ended, when one is pending.
  std::optional<SteadyTime> restart_due;
  // The error FFmpeg's end left in last_error, to be cleared once a recorder produced video.
  std::optional<std::string> crash_error;
};

// The supervisor's view of time and of the monitors, replaceable in tests.
struct SupervisorSeams {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<Result<std::vector<MonitorSize>>()> monitors = [] { return try_enum_monitors(); };
};

void reset_progress_clock(SupervisorState& state, SteadyTime now);

// One tick (everything after the 2 s sleep).
void supervise_once(App app, SupervisorState& state, const SupervisorSeams& seams);

// The optional first start, then a tick every 2 s until `stop` is requested.
void run_supervisor(App app, bool auto_start, const SupervisorSeams& seams, std::stop_token stop);

// The thread body the start-up routine runs; never returns.
[[noreturn]] void recorder_supervisor(App app, bool auto_start);

}  // namespace zembra
