// The recorder supervisor: one thread for the life of the app that keeps the replay running as the user
// wants it. Every 2 s it pauses the replay while a game set to "Don't record" is in front (and resumes it
// after), restarts the recorder when the monitors changed, when no new video came for more than 8 s, or 1 s
// after FFmpeg ended, and otherwise trims the buffer to the longest configured clip length.
//
// A recorder that has produced no video at all counts as stalled only after 30 s.
//
// Video counts as it arrives: a new video packet in the RAM buffer (however slowly the grab runs, packets keep
// coming where a whole chunk may take a while), or a disk segment that a later one has closed and that is not
// empty. A restart after a failure keeps the failed recorder's footage for saves until the new recorder has a
// whole chunk of its own (see replay.h). An FFmpeg that ends or stalls before it produced any is restarted with growing spacing (2 s,
// doubling up to 60 s); the error of an end, and of a second stall in a row, stays the status error until a
// recorder produces video again. Restarts of a failing FFmpeg are logged once a minute with a count, each with
// FFmpeg's last line cut to a few hundred bytes.
//
// The monitors are watched on one X connection (display::MonitorWatch), read again only after a change.
//
// Lock order within a tick: settings, the game tracker's seen apps, paused_for, then replay_control and inside
// it the recorder slot (with the RAM buffer's lock nested), last_error after the slot is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/disk_buffer.h"
#include "capture/monitors.h"
#include "common/result.h"
#include "core/app_state.h"
#include "games/game_tracker.h"

namespace zembra {

inline constexpr auto kSupervisorTick = std::chrono::seconds(2);
inline constexpr auto kStallLimit = std::chrono::seconds(8);
// A recorder that has not yet produced any video gets longer: on a busy machine FFmpeg takes seconds to load and
// fill its encoder's pipeline, and restarting it then only starts that over.
inline constexpr auto kFirstVideoLimit = std::chrono::seconds(30);
inline constexpr auto kPauseWindow = std::chrono::seconds(60);
inline constexpr auto kRestartAfterEnd = std::chrono::seconds(1);
inline constexpr auto kFirstCrashBackoff = std::chrono::seconds(2);
inline constexpr auto kMaxCrashBackoff = std::chrono::seconds(60);
inline constexpr auto kRestartLogEvery = std::chrono::minutes(1);
inline constexpr std::size_t kLoggedFfmpegLineBytes = 300;
inline constexpr std::string_view kStalledError =
    "The recorder stopped producing video. If this repeats, lower the frame rate or resolution in Settings → Video.";
inline constexpr std::string_view kDiskFullError = "The disk that holds the replay buffer is full";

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
  // The spacing of the next restart of an FFmpeg that failed without producing video.
  std::chrono::milliseconds crash_backoff = kFirstCrashBackoff;
  // Stalls since video last came.
  int stalls_in_row = 0;
  // A delayed restart, when one is pending, and whether its start is logged.
  std::optional<SteadyTime> restart_due;
  bool restart_quiet = false;
  // The error a failure left in last_error, to be cleared once a recorder produced video.
  std::optional<std::string> crash_error;
  // When a failure's restart was last logged, and how many were not logged since.
  std::optional<SteadyTime> restart_logged_at;
  int restarts_not_logged = 0;
};

enum class RecorderFailure { Ended, Stalled };

struct RestartPlan {
  std::chrono::milliseconds delay{0};
  bool show_error = false;  // the failure's text becomes the status error until video comes again
  bool operator==(const RestartPlan&) const = default;
};

// How a failed recorder is restarted. One that produced video comes back at once (1 s after an end) and the
// spacing starts over; one that produced none waits for the spacing, which then doubles up to 60 s. An end
// always shows its error, a stall from the second in a row.
RestartPlan plan_restart(SupervisorState& state, RecorderFailure failure, bool produced_video);

// Whether this failure's restart is logged (at most one a minute), and the note on those that were not.
struct RestartLogging {
  bool quiet = false;
  std::string note;  // " (N more restarts since)" on the first logged after quiet ones
};
RestartLogging restart_logging(SupervisorState& state, SteadyTime now);

// FFmpeg's line as the log and the status show it: at most kLoggedFfmpegLineBytes, cut between characters.
std::string cut_ffmpeg_line(std::string_view line);

// The text a failure leaves when FFmpeg's log says nothing: what happened, or that the buffer's disk is full.
std::string silent_failure_text(std::string fallback, bool disk_full);

// The progress of a disk buffer: the index after the newest segment that is complete (a later one exists) and
// holds something (`size` gives a segment's bytes); 0 when there is none.
std::uint64_t disk_progress(const std::vector<SegmentEntry>& segments,
                            const std::function<std::uintmax_t(const std::filesystem::path&)>& size);

// The supervisor's view of time and of the monitors, replaceable in tests.
struct SupervisorSeams {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  MonitorSizesFn monitors = watch_monitor_sizes();
  std::function<bool(const std::filesystem::path&)> disk_full;  // none: the buffer's file system is asked
};

void reset_progress_clock(SupervisorState& state, SteadyTime now);

// One tick (everything after the 2 s sleep).
void supervise_once(App app, SupervisorState& state, const SupervisorSeams& seams);

// The optional first start, then a tick every 2 s until `stop` is requested.
void run_supervisor(App app, bool auto_start, const SupervisorSeams& seams, std::stop_token stop);

// The thread body the start-up routine runs; never returns.
[[noreturn]] void recorder_supervisor(App app, bool auto_start);

}  // namespace zembra
