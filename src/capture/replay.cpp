#include "capture/replay.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "capture/disk_buffer.h"
#include "capture/encoder.h"
#include "capture/mixer.h"
#include "common/files.h"
#include "common/json.h"
#include "core/events.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFfmpegGrace = 2s;
constexpr auto kFfmpegPoll = 50ms;
constexpr std::uint64_t kGameMaxAgeSeconds = 30;

void stop_replay_locked(App app, const std::unique_lock<std::mutex>& control) {
  EXPECT(control.owns_lock() && control.mutex() == &app.state.replay_control, "replay control lock not held");
  app.state.starting = false;
  app.state.restarting = false;
  RecorderPtr recorder;
  {
    auto slot = app.state.recorder.lock();
    recorder = take_recorder(app, slot);
  }
  // Turned off by the user: nothing of the replay is kept.
  drop_kept_footage(app);
  if (recorder) stop_recorder(std::move(*recorder));
  refresh_status(app);
}

// The segments of a disk footage: all of them once its FFmpeg has ended, else all but the one being written.
std::vector<SegmentEntry> complete_segments(const ReplayFootage& footage) {
  auto segments = list_segments(footage.segments_dir);
  if (footage.writing && !segments.empty()) segments.pop_back();
  return segments;
}

bool not_empty(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return !ec && size > 0;
}

}  // namespace

void fill_recorder_slot(App app, RecorderPtr recorder) {
  auto slot = app.state.recorder.lock();
  app.state.footage.set(recorder ? recorder->footage : nullptr);
  *slot = std::move(recorder);
}

RecorderPtr take_recorder(App app, Guarded<RecorderPtr>::Locked& slot) {
  app.state.footage.set(nullptr);
  return std::move(*slot);
}

bool footage_has_chunk(const ReplayFootage& footage) {
  if (footage.ram) {
    return footage.ram->with_locked([](const RamBufferContents& b) {
      return !b.chunks.empty() && chunk_start_pts(*b.chunks.back()).has_value();
    });
  }
  auto segments = complete_segments(footage);
  return std::any_of(segments.begin(), segments.end(), [](const SegmentEntry& s) { return not_empty(s.path); });
}

std::uint32_t footage_seconds(const ReplayFootage& footage) {
  if (footage.ram) {
    double seconds = footage.ram->with_locked([](const RamBufferContents& b) { return ram_buffer_held_seconds(b); });
    return static_cast<std::uint32_t>(std::min(seconds, 1e9));
  }
  // One keyframe a second of time, so one second a segment; counting them costs the window no file reads.
  return static_cast<std::uint32_t>(complete_segments(footage).size());
}

std::shared_ptr<ReplayFootage> footage_to_cut(App app) {
  auto live = app.state.footage.copy();
  auto kept = app.state.kept_footage.copy();
  if (live && (!kept || footage_has_chunk(*live))) return live;
  return kept ? kept : live;
}

fs::path kept_segments_dir(const fs::path& buffer_dir) {
  return buffer_dir.parent_path() / (buffer_dir.filename().string() + "-kept");
}

void keep_footage(App app, const std::shared_ptr<ReplayFootage>& footage) {
  if (!footage || !footage_has_chunk(*footage)) return;
  if (footage->ram) {
    app.state.kept_footage.set(footage);
    log_line("[recorder] the buffer is kept for saves until the new recorder has video");
    return;
  }
  // Only the app's own folder is moved: another folder (and what lies beside it) is not the app's to rename.
  if (!is_app_buffer_folder(footage->segments_dir)) return;
  drop_kept_footage(app);
  fs::path kept_dir = kept_segments_dir(footage->segments_dir);
  std::error_code ec;
  fs::rename(footage->segments_dir, kept_dir, ec);
  if (ec) {
    log_fmt("[recorder] could not keep the segments for saves: {}", files::os_error(ec));
    return;
  }
  auto kept = std::make_shared<ReplayFootage>();
  kept->segments_dir = kept_dir;
  kept->six_channels = footage->six_channels;
  kept->writing = false;
  app.state.kept_footage.set(std::move(kept));
  log_line("[recorder] the segments are kept for saves until the new recorder has video");
}

void drop_kept_footage(App app) {
  app.state.kept_footage.set(nullptr);
  // The folder goes by its name, so that also what a run that ended without letting go left behind goes.
  if (app.state.buffer_dir.empty() || !is_app_buffer_folder(app.state.buffer_dir)) return;
  std::error_code ec;
  fs::remove_all(kept_segments_dir(app.state.buffer_dir), ec);
}

void toggle_replay(App app) {
  Result<void> started;
  {
    // Decided under the control lock: a toggle that waited for a start to finish stops what it started.
    std::unique_lock control(app.state.replay_control);
    bool running = app.state.recorder.with_locked([](const RecorderPtr& slot) { return slot != nullptr; });
    if (running) {
      stop_replay_locked(app, control);
      return;
    }
    started = start_replay_locked(app, control);
  }
  if (!started) app.desktop.notify(std::string(kStartFailedTitle), started.error());
}

Result<void> start_replay(App app) {
  std::unique_lock control(app.state.replay_control);
  return start_replay_locked(app, control);
}

Result<void> start_replay_locked(App app, const std::unique_lock<std::mutex>& control, LastError last_error) {
  EXPECT(control.owns_lock() && control.mutex() == &app.state.replay_control, "replay control lock not held");
  app.state.starting = true;
  if (app.state.recorder.with_locked([](const RecorderPtr& slot) { return slot != nullptr; })) {
    return {};
  }
  if (app.state.paused_for.with_locked([](const std::optional<std::string>& game) { return game.has_value(); })) {
    refresh_status(app);
    return {};
  }
  // Segments a run that ended without letting go left beside the buffer folder are the user's screen: they go
  // with any start that has nothing kept.
  if (!app.state.kept_footage.copy()) drop_kept_footage(app);
  std::string encoder = resolve_encoder(app);
  Settings settings = app.state.settings.copy();
  auto recorder = start_recorder(settings, encoder, app.state.buffer_dir, app.state.app_volumes);
  if (!recorder) {
    app.state.last_error.set(recorder.error());
    app.state.starting = false;
    refresh_status(app);
    return fail(recorder.error());
  }
  app.state.encoder.set(recorder->encoder);
  fill_recorder_slot(app, RecorderPtr(new Recorder(std::move(*recorder))));
  if (last_error == LastError::Clear) app.state.last_error.set("");
  refresh_status(app);
  return {};
}

void stop_replay(App app) {
  std::unique_lock control(app.state.replay_control);
  stop_replay_locked(app, control);
}

Result<void> restart_replay(App app) {
  std::unique_lock control(app.state.replay_control);
  stop_replay_locked(app, control);
  app.state.restarting = true;
  auto started = start_replay_locked(app, control);
  app.state.restarting = false;
  return started;
}

void stop_recorder(Recorder recorder) {
  if (recorder.footage) recorder.footage->writing = false;
  if (recorder.audio) {
    recorder.audio->stop.request_stop();
    for (auto& thread : recorder.audio->threads) {
      if (thread.joinable()) thread.join();
    }
    recorder.audio->threads.clear();
    // Every source's counts since the start, those of applications whose capture ended included.
    log_line(recording_counts_line(*recorder.audio->sources));
  }
  // FFmpeg keeps grabbing the screen after its sound input closes, so it is asked to finish; SIGCONT lets one
  // that was stopped act on the request instead of waiting out the grace time.
  recorder.child.signal(SIGINT);
  recorder.child.signal(SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + kFfmpegGrace;
  while (!recorder.child.try_wait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kFfmpegPoll);
  }
  if (!recorder.child.try_wait()) {
    recorder.child.signal(SIGKILL);
    recorder.child.wait();
  }
  if (recorder.ram && recorder.ram->reader.joinable()) recorder.ram->reader.join();
  log_line("[recorder] stopped");
}

RecorderStatus build_status(App app) {
  RecorderStatus status;
  auto live = app.state.footage.copy();
  status.recording = live != nullptr;
  if (live && live->ram) {
    std::size_t bytes =
        live->ram->with_locked([](const RamBufferContents& buffer) { return ram_buffer_held_bytes(buffer); });
    status.buffer_mb =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes / 1'000'000, std::numeric_limits<std::uint32_t>::max()));
  }
  if (auto cut = footage_to_cut(app)) status.buffer_seconds = footage_seconds(*cut);
  auto encoder = app.state.encoder.lock();
  auto last_error = app.state.last_error.lock();
  auto paused_for = app.state.paused_for.lock();
  status.encoder = *encoder;
  status.error = *last_error;
  status.paused_for = *paused_for;
  status.game = cached_current_game(last_game(), kGameMaxAgeSeconds);
  return status;
}

std::string serialize_status(const RecorderStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); };
  json::Json out = json::Json::object();
  out["recording"] = status.recording;
  out["encoder"] = text_or_null(status.encoder);
  out["error"] = status.error;
  out["buffer_mb"] = status.buffer_mb;
  out["paused_for"] = text_or_null(status.paused_for);
  out["game"] = text_or_null(status.game);
  out["buffer_seconds"] = status.buffer_seconds;
  return json::dump_compact(out);
}

void refresh_status(App app) {
  RecorderStatus status = build_status(app);
  app.state.tray_toggle.with_locked([&](const std::function<void(const std::string&)>& set_text) {
    if (set_text) set_text(std::string(status.recording ? kTrayTurnOff : kTrayTurnOn));
  });
  app.desktop.emit(events::kStatus, serialize_status(status));
}

Result<void> start_recording(App app) { return start_replay(app); }

void stop_recording(App app) { stop_replay(app); }

std::string get_status(App app) { return serialize_status(build_status(app)); }

}  // namespace zembra
