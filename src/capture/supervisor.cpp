#include "capture/supervisor.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/disk_buffer.h"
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

std::uint64_t progress_of(Recorder& recorder) {
  if (recorder.ram) {
    return recorder.ram->buffer->with_locked([](const RamBufferContents& b) { return b.chunks_pushed; });
  }
  auto segments = list_segments(recorder.buffer_dir);
  return segments.empty() ? 0 : std::uint64_t{segments.back().index} + 1;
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
// outside), so the status never shows a dead recorder without an error.
std::string end_error(const std::string& log_tail, std::optional<proc::ExitStatus> status) {
  if (!log_tail.empty()) return log_tail;
  if (status && status->exited) return fmt::format("ffmpeg stopped unexpectedly (exit code {})", status->code);
  if (status) return fmt::format("ffmpeg stopped unexpectedly (signal {})", status->code);
  return "ffmpeg stopped unexpectedly";
}

using RecorderSlot = Guarded<RecorderPtr>::Locked;

// Stops the recorder while the slot stays locked, so no saver or status reads a half-stopped recorder.
void take_and_stop(RecorderSlot& slot) {
  RecorderPtr recorder = std::move(*slot);
  if (recorder) stop_recorder(std::move(*recorder));
}

// Video came from the recorder that followed an FFmpeg end: the spacing starts again from the beginning and
// the error of that end goes, unless something else has replaced it meanwhile.
void note_video(App app, SupervisorState& state) {
  state.crash_backoff = kFirstCrashBackoff;
  if (!state.crash_error) return;
  std::string error = *std::exchange(state.crash_error, std::nullopt);
  bool cleared = app.state.last_error.with_locked([&](std::string& last) {
    if (last != error) return false;
    last.clear();
    return true;
  });
  if (cleared) refresh_status(app);
}

// A restart starts a new recorder, and that start refreshes the status; when the replay is not meant to run
// any more, the refresh still has to tell that the recorder is gone.
void restart_or_refresh(App app, const std::unique_lock<std::mutex>& control) {
  if (app.state.starting) {
    (void)start_replay_locked(app, control);
  } else {
    refresh_status(app);
  }
}

}  // namespace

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
    if (paused_for == target) {
      reset_progress_clock(state, now);
      return;
    }
    std::unique_lock control(app.state.replay_control);
    app.state.paused_for.set(*target);
    log_fmt("[recorder] paused: {} is set to Don't record", *target);
    {
      RecorderSlot slot(app.state.recorder);
      take_and_stop(slot);
    }
    state.restart_due.reset();
    refresh_status(app);
    reset_progress_clock(state, now);
    return;
  }

  std::unique_lock control(app.state.replay_control);
  if (paused_for) {
    app.state.paused_for.set(std::nullopt);
    log_fmt("[recorder] resumed after {}", *paused_for);
    if (app.state.starting) (void)start_replay_locked(app, control);
    refresh_status(app);
  }

  std::optional<RecorderSlot> slot(std::in_place, app.state.recorder);
  if (!**slot) {
    reset_progress_clock(state, now);
    bool due = state.restart_due && now >= *state.restart_due;
    if (!app.state.starting) state.restart_due.reset();
    if (!due || !app.state.starting) return;
    state.restart_due.reset();
    slot.reset();
    (void)start_replay_locked(app, control, LastError::KeepUntilVideo);
    return;
  }
  state.restart_due.reset();
  Recorder& recorder = ***slot;

  if (auto ended = recorder.child.try_wait()) {
    std::string tail = ffmpeg_log_tail(recorder.buffer_dir);
    bool produced_video = progress_of(recorder) > 0;
    take_and_stop(*slot);
    slot.reset();
    log_fmt("[recorder] ffmpeg stopped unexpectedly: {}", tail);
    std::string error = end_error(tail, ended);
    app.state.last_error.set(error);
    refresh_status(app);
    if (!app.state.starting) return;
    state.crash_error = error;
    std::chrono::milliseconds delay = kRestartAfterEnd;
    if (produced_video) {
      state.crash_backoff = kFirstCrashBackoff;
    } else {
      delay = state.crash_backoff;
      state.crash_backoff = std::min<std::chrono::milliseconds>(state.crash_backoff * 2, kMaxCrashBackoff);
    }
    if (delay > kRestartAfterEnd) {
      state.restart_due = now + delay;
      return;
    }
    // Nobody waits for the control lock through the pause; the state is looked at again after it.
    control.unlock();
    seams.sleep(delay);
    control.lock();
    bool empty = app.state.recorder.with_locked([](const RecorderPtr& r) { return r == nullptr; });
    if (empty && app.state.starting && !app.state.paused_for.copy()) {
      (void)start_replay_locked(app, control, LastError::KeepUntilVideo);
    }
    return;
  }

  auto monitors = seams.monitors();
  if (monitors && *monitors != recorder.monitors) {
    log_line("[recorder] screen resolution changed");
    take_and_stop(*slot);
    slot.reset();
    log_line("[recorder] restarting the replay buffer");
    restart_or_refresh(app, control);
    return;
  }

  std::uint64_t progress = progress_of(recorder);
  if (progress != state.last_progress) {
    state.last_progress = progress;
    state.progress_time = now;
  }
  if (now - state.progress_time > kStallLimit) {
    std::string tail = ffmpeg_log_tail(recorder.buffer_dir);
    log_fmt("[recorder] capture stalled (no new video for 8 s): restarting. {}", tail);
    reset_progress_clock(state, now);
    take_and_stop(*slot);
    slot.reset();
    log_line("[recorder] restarting the replay buffer");
    restart_or_refresh(app, control);
    return;
  }

  trim_buffer(recorder, settings.longest);
  slot.reset();
  if (progress > 0) note_video(app, state);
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
