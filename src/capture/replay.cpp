#include "capture/replay.h"

#include <signal.h>

#include <chrono>
#include <limits>
#include <thread>

#include "capture/encoder.h"
#include "common/json.h"
#include "core/events.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/desktop.h"

namespace zembra {

using namespace std::chrono_literals;

namespace {

constexpr auto kFfmpegGrace = 2s;
constexpr auto kFfmpegPoll = 50ms;
constexpr std::uint64_t kGameMaxAgeSeconds = 30;

void stop_replay_locked(App app, const std::unique_lock<std::mutex>& control) {
  EXPECT(control.owns_lock() && control.mutex() == &app.state.replay_control, "replay control lock not held");
  app.state.starting = false;
  RecorderPtr recorder;
  {
    auto slot = app.state.recorder.lock();
    recorder = std::move(*slot);
  }
  if (recorder) stop_recorder(std::move(*recorder));
  refresh_status(app);
}

}  // namespace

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
  app.state.recorder.set(RecorderPtr(new Recorder(std::move(*recorder))));
  if (last_error == LastError::Clear) app.state.last_error.set("");
  refresh_status(app);
  return {};
}

void stop_replay(App app) {
  std::unique_lock control(app.state.replay_control);
  stop_replay_locked(app, control);
}

void stop_recorder(Recorder recorder) {
  if (recorder.audio) {
    recorder.audio->stop.request_stop();
    for (auto& thread : recorder.audio->threads) {
      if (thread.joinable()) thread.join();
    }
    recorder.audio->threads.clear();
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
  {
    auto slot = app.state.recorder.lock();
    status.recording = *slot != nullptr;
    if (*slot && (*slot)->ram) {
      std::size_t bytes = (*slot)->ram->buffer->with_locked(
          [](const RamBufferContents& buffer) { return ram_buffer_held_bytes(buffer); });
      status.buffer_mb = static_cast<std::uint32_t>(
          std::min<std::size_t>(bytes / 1'000'000, std::numeric_limits<std::uint32_t>::max()));
    }
  }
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
