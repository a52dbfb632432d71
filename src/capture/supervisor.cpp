#include "capture/supervisor.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/replay.h"
#include "common/text.h"
#include "core/log.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool listed(const std::vector<std::string>& dont_record, std::string_view name) {
  for (const auto& entry : dont_record) {
    if (text::ascii_iequals(entry, name)) return true;
  }
  return false;
}

struct TickSettings {
  std::uint32_t longest = 0;
  std::vector<std::string> dont_record;
};

TickSettings tick_settings(AppState& state) {
  return state.settings.with_locked([](const Settings& s) {
    TickSettings out;
    out.longest = longest_clip_seconds(s);
    for (const auto& [name, game] : s.game_settings) {
      if (game.dont_record) out.dont_record.push_back(name);
    }
    return out;
  });
}

constexpr std::uintmax_t kDiskFullBelowBytes = 1024 * 1024;

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

bool disk_full(const SupervisorSeams& seams, const fs::path& dir) {
  if (seams.disk_full) return seams.disk_full(dir);
  std::error_code ec;
  auto space = fs::space(dir, ec);
  return !ec && space.available < kDiskFullBelowBytes;
}

std::uint64_t progress_of(Recorder& recorder) {
  if (recorder.ram) {
    return recorder.ram->buffer->with_locked([](const RamBufferContents& b) { return b.video_packets; });
  }
  return disk_progress(list_segments(recorder.buffer_dir), size_or_zero);
}

void trim_buffer(Recorder& recorder, std::uint32_t longest) {
  if (recorder.ram) {
    recorder.ram->buffer->with_locked([&](RamBufferContents& b) { trim_ram_buffer(b, longest); });
    return;
  }
  auto segments = list_segments(recorder.buffer_dir);
  std::size_t keep = std::size_t{longest} + 10;
  if (segments.size() <= keep) return;
  std::error_code ec;
  for (std::size_t i = 0; i + keep < segments.size(); ++i) fs::remove(segments[i].path, ec);
}

// The error an FFmpeg end leaves: its last log line, or how it ended when it logged nothing (killed from
// outside, a full disk), so the status never shows a dead recorder without an error.
std::string end_error(const std::string& log_tail, std::optional<proc::ExitStatus> status, bool full) {
  if (!log_tail.empty()) return log_tail;
  if (status && status->exited) {
    return silent_failure_text(fmt::format("ffmpeg stopped unexpectedly (exit code {})", status->code), full);
  }
  if (status) return silent_failure_text(fmt::format("ffmpeg stopped unexpectedly (signal {})", status->code), full);
  return silent_failure_text("ffmpeg stopped unexpectedly", full);
}

using RecorderSlot = Guarded<RecorderPtr>::Locked;

// What becomes of a stopped recorder's footage: a failed one's is kept for saves while its replacement starts.
enum class Footage { Drop, Keep };

// Stops the recorder while the slot stays locked, so nothing that goes by the slot sees a half-stopped recorder
// (saves and the status go by the footage, which leaves the slot at once).
void take_and_stop(App app, RecorderSlot& slot, Footage footage) {
  RecorderPtr recorder = take_recorder(app, slot);
  if (!recorder) return;
  auto left = recorder->footage;
  stop_recorder(std::move(*recorder));
  if (footage == Footage::Keep) keep_footage(app, left);
  else drop_kept_footage(app);
}

// A failed recorder is being replaced: saves meanwhile cut from what it kept, or are told to try again soon.
void begin_restart(App app) { app.state.restarting = true; }

// Video came from the recorder that followed a failure: the spacing starts again from the beginning and
// the error of that failure goes, unless something else has replaced it meanwhile.
void note_video(App app, SupervisorState& state) {
  state.crash_backoff = kFirstCrashBackoff;
  state.stalls_in_row = 0;
  if (!state.crash_error) return;
  std::string error = *std::exchange(state.crash_error, std::nullopt);
  bool cleared = app.state.last_error.with_locked([&](std::string& last) {
    if (last != error) return false;
    last.clear();
    return true;
  });
  if (cleared) refresh_status(app);
}

// A failure's text becomes the status error, kept until a recorder produces video.
void show_failure(App app, SupervisorState& state, const std::string& error) {
  app.state.last_error.set(error);
  state.crash_error = error;
}

// A restart starts a new recorder, and that start refreshes the status; when the replay is not meant to run
// any more, the refresh still has to tell that the recorder is gone.
void restart_or_refresh(App app, const std::unique_lock<std::mutex>& control, LastError last_error = LastError::Clear) {
  if (app.state.starting) {
    (void)start_replay_locked(app, control, last_error);
  } else {
    refresh_status(app);
  }
  app.state.restarting = false;
}

// Carries out a failure's restart plan: at once, after a short pause, or at a later tick.
void restart_after_failure(App app, std::unique_lock<std::mutex>& control, SupervisorState& state,
                           const RestartPlan& plan, SteadyTime now, const SupervisorSeams& seams, bool quiet) {
  LastError keep = state.crash_error ? LastError::KeepUntilVideo : LastError::Clear;
  if (!app.state.starting) {
    app.state.restarting = false;
    refresh_status(app);
    return;
  }
  if (plan.delay > kRestartAfterEnd) {
    state.restart_due = now + plan.delay;
    state.restart_quiet = quiet;
    return;
  }
  if (plan.delay > std::chrono::milliseconds(0)) {
    // Nobody waits for the control lock through the pause; the state is looked at again after it.
    control.unlock();
    seams.sleep(plan.delay);
    control.lock();
    bool empty = app.state.recorder.with_locked([](const RecorderPtr& r) { return r == nullptr; });
    if (!empty || !app.state.starting || app.state.paused_for.copy()) {
      app.state.restarting = false;
      return;
    }
  }
  LogMute mute(quiet);
  (void)start_replay_locked(app, control, keep);
  app.state.restarting = false;
}

void pause_for(App app, SupervisorState& state, const std::string& target, SteadyTime now) {
  std::unique_lock control(app.state.replay_control);
  app.state.paused_for.set(target);
  app.state.restarting = false;
  log_fmt("[recorder] paused: {} is set to Don't record", target);
  {
    RecorderSlot slot(app.state.recorder);
    take_and_stop(app, slot, Footage::Drop);
  }
  drop_kept_footage(app);  // also what a failure before the pause kept
  state.restart_due.reset();
  refresh_status(app);
  reset_progress_clock(state, now);
}

void resume_after(App app, const std::unique_lock<std::mutex>& control, const std::string& game) {
  app.state.paused_for.set(std::nullopt);
  log_fmt("[recorder] resumed after {}", game);
  if (app.state.starting) (void)start_replay_locked(app, control);
  refresh_status(app);
}

// With no recorder in the slot: a pending restart is made once it is due and the replay is still wanted.
void restart_when_due(App app, const std::unique_lock<std::mutex>& control, SupervisorState& state,
                      std::optional<RecorderSlot>& slot, SteadyTime now) {
  reset_progress_clock(state, now);
  bool due = state.restart_due && now >= *state.restart_due;
  if (!app.state.starting) {
    state.restart_due.reset();
    app.state.restarting = false;
  }
  if (!due || !app.state.starting) return;
  state.restart_due.reset();
  slot.reset();
  LogMute mute(state.restart_quiet);
  (void)start_replay_locked(app, control, state.crash_error ? LastError::KeepUntilVideo : LastError::Clear);
  app.state.restarting = false;
}

void on_ffmpeg_end(App app, std::unique_lock<std::mutex>& control, SupervisorState& state,
                   std::optional<RecorderSlot>& slot, const proc::ExitStatus& status, SteadyTime now,
                   const SupervisorSeams& seams) {
  Recorder& recorder = ***slot;
  std::string tail = cut_ffmpeg_line(ffmpeg_log_tail(recorder.buffer_dir));
  bool produced_video = progress_of(recorder) > 0;
  bool full = tail.empty() && disk_full(seams, recorder.buffer_dir);
  RestartPlan plan = plan_restart(state, RecorderFailure::Ended, produced_video);
  RestartLogging logging = restart_logging(state, now);
  begin_restart(app);
  {
    LogMute mute(logging.quiet);
    take_and_stop(app, *slot, Footage::Keep);
    slot.reset();
    log_fmt("[recorder] ffmpeg stopped unexpectedly: {}{}", tail, logging.note);
  }
  show_failure(app, state, end_error(tail, status, full));
  refresh_status(app);
  restart_after_failure(app, control, state, plan, now, seams, logging.quiet);
}

void on_stall(App app, std::unique_lock<std::mutex>& control, SupervisorState& state,
              std::optional<RecorderSlot>& slot, bool produced_video, SteadyTime now, const SupervisorSeams& seams) {
  Recorder& recorder = ***slot;
  std::string tail = cut_ffmpeg_line(ffmpeg_log_tail(recorder.buffer_dir));
  bool full = tail.empty() && disk_full(seams, recorder.buffer_dir);
  RestartPlan plan = plan_restart(state, RecorderFailure::Stalled, produced_video);
  RestartLogging logging = restart_logging(state, now);
  {
    LogMute mute(logging.quiet);
    if (produced_video) {
      log_fmt("[recorder] capture stalled (no new video for 8 s): restarting. {}{}", tail, logging.note);
    } else {
      log_fmt("[recorder] capture stalled (no video within 30 s of the start): restarting. {}{}", tail, logging.note);
    }
    reset_progress_clock(state, now);
    begin_restart(app);
    take_and_stop(app, *slot, Footage::Keep);
    slot.reset();
    log_line("[recorder] restarting the replay buffer");
  }
  if (plan.show_error) {
    show_failure(app, state, silent_failure_text(std::string(kStalledError), full));
    refresh_status(app);
  }
  restart_after_failure(app, control, state, plan, now, seams, logging.quiet);
}

void restart_for_monitors(App app, const std::unique_lock<std::mutex>& control, std::optional<RecorderSlot>& slot) {
  log_line("[recorder] screen resolution changed");
  begin_restart(app);
  take_and_stop(app, *slot, Footage::Keep);
  slot.reset();
  log_line("[recorder] restarting the replay buffer");
  restart_or_refresh(app, control);
}

}  // namespace

RestartPlan plan_restart(SupervisorState& state, RecorderFailure failure, bool produced_video) {
  const bool stalled = failure == RecorderFailure::Stalled;
  if (produced_video) {
    state.crash_backoff = kFirstCrashBackoff;
    state.stalls_in_row = stalled ? 1 : 0;
    return RestartPlan{stalled ? std::chrono::milliseconds(0) : kRestartAfterEnd, !stalled};
  }
  state.stalls_in_row = stalled ? state.stalls_in_row + 1 : 0;
  RestartPlan plan{state.crash_backoff, !stalled || state.stalls_in_row >= 2};
  state.crash_backoff = std::min<std::chrono::milliseconds>(state.crash_backoff * 2, kMaxCrashBackoff);
  return plan;
}

RestartLogging restart_logging(SupervisorState& state, SteadyTime now) {
  if (state.restart_logged_at && now - *state.restart_logged_at < kRestartLogEvery) {
    ++state.restarts_not_logged;
    return {true, ""};
  }
  RestartLogging logging;
  if (state.restarts_not_logged > 0) {
    logging.note = fmt::format(" ({} more restart{} since the last one logged)", state.restarts_not_logged,
                               state.restarts_not_logged == 1 ? "" : "s");
  }
  state.restarts_not_logged = 0;
  state.restart_logged_at = now;
  return logging;
}

std::string cut_ffmpeg_line(std::string_view line) {
  if (line.size() <= kLoggedFfmpegLineBytes) return std::string(line);
  std::size_t end = kLoggedFfmpegLineBytes;
  // Back to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end)) + "…";
}

std::string silent_failure_text(std::string fallback, bool disk_full) {
  return disk_full ? std::string(kDiskFullError) : std::move(fallback);
}

std::uint64_t disk_progress(const std::vector<SegmentEntry>& segments,
                            const std::function<std::uintmax_t(const fs::path&)>& size) {
  // The newest segment is still being written; those before it are complete.
  for (std::size_t i = segments.size(); i-- > 1;) {
    const SegmentEntry& complete = segments[i - 1];
    if (size(complete.path) > 0) return std::uint64_t{complete.index} + 1;
  }
  return 0;
}

std::optional<std::string> pause_target(const std::map<std::string, SeenApp>& seen,
                                        const std::vector<std::string>& dont_record, SteadyTime now) {
  const std::string* best_name = nullptr;
  const SeenApp* best = nullptr;
  for (const auto& [name, app] : seen) {
    if (!app.is_game && !listed(dont_record, name)) continue;
    if (!best || app.last_seen > best->last_seen) {
      best_name = &name;
      best = &app;
    }
  }
  if (!best) return std::nullopt;
  auto age = now > best->last_seen ? now - best->last_seen : SteadyTime::duration::zero();
  if (age > kPauseWindow || !listed(dont_record, *best_name)) return std::nullopt;
  return *best_name;
}

void reset_progress_clock(SupervisorState& state, SteadyTime now) {
  state.last_progress.reset();
  state.progress_time = now;
}

void supervise_once(App app, SupervisorState& state, const SupervisorSeams& seams) {
  SteadyTime now = seams.now();
  TickSettings settings = tick_settings(app.state);
  auto target = seen_apps().with_locked(
      [&](const std::map<std::string, SeenApp>& seen) { return pause_target(seen, settings.dont_record, now); });
  auto paused_for = app.state.paused_for.copy();
  if (target) {
    if (paused_for == target) reset_progress_clock(state, now);
    else pause_for(app, state, *target, now);
    return;
  }

  std::unique_lock control(app.state.replay_control);
  if (paused_for) resume_after(app, control, *paused_for);
  std::optional<RecorderSlot> slot(std::in_place, app.state.recorder);
  if (!**slot) return restart_when_due(app, control, state, slot, now);
  state.restart_due.reset();
  Recorder& recorder = ***slot;

  if (auto ended = recorder.child.try_wait()) return on_ffmpeg_end(app, control, state, slot, *ended, now, seams);
  auto monitors = seams.monitors();
  if (monitors && *monitors != recorder.monitors) return restart_for_monitors(app, control, slot);

  std::uint64_t progress = progress_of(recorder);
  if (progress != state.last_progress) {
    state.last_progress = progress;
    state.progress_time = now;
  }
  const auto limit = progress > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(kFirstVideoLimit);
  if (now - state.progress_time > limit) return on_stall(app, control, state, slot, progress > 0, now, seams);

  trim_buffer(recorder, settings.longest);
  auto footage = recorder.footage;
  slot.reset();
  if (progress > 0) note_video(app, state);
  // The failed recorder's footage is no longer needed once this one has a whole chunk of its own.
  if (footage && app.state.kept_footage.copy() && footage_has_chunk(*footage)) drop_kept_footage(app);
}

void run_supervisor(App app, bool auto_start, const SupervisorSeams& seams, std::stop_token stop) {
  if (auto_start) {
    auto started = start_replay(app);
    if (!started) app.desktop.notify(std::string(kStartFailedTitle), started.error());
  }
  SupervisorState state;
  reset_progress_clock(state, seams.now());
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, stop, kSupervisorTick, [] { return false; }) || stop.stop_requested()) return;
    }
    supervise_once(app, state, seams);
  }
}

void recorder_supervisor(App app, bool auto_start) {
  std::stop_source never;
  run_supervisor(app, auto_start, SupervisorSeams{}, never.get_token());
  fatal("the recorder supervisor ended");
}

}  // namespace zembra
