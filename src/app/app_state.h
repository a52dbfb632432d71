// The one application state. Each part has a lock of its own.
//
// Lock orders (a later lock is never held while an earlier one is taken):
//   recorder -> the recorder's RamReplayBuffer
//   encoder -> last_error -> paused_for -> the game tracker's LAST_GAME cache
//   settings -> last_error;  settings -> app_volumes
//   replay_control and apply_lock are taken before any of the above.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/clip_store.h"
#include "app/settings.h"
#include "capture/audio_source.h"
#include "capture/recorder.h"
#include "common/guarded.h"

namespace zembra {

class Desktop;

struct AppState {
  std::filesystem::path data_dir;    // roaming: settings and stores
  std::filesystem::path buffer_dir;  // <local data folder>/buffer
  std::shared_ptr<SharedGuarded<AppVolumes>> app_volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  Guarded<Settings> settings;
  Guarded<std::unique_ptr<Recorder>> recorder;  // empty while the instant replay is off
  Guarded<std::optional<std::string>> encoder;  // the encoder kind in use or detected
  Guarded<std::string> last_error;              // "" when there is none
  Guarded<std::function<void(const std::string&)>> tray_toggle;  // sets the tray toggle's text, once built
  Guarded<ClipStore> clips;
  Guarded<std::optional<std::string>> just_updated;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<std::string>> paused_for;
  // The replay is meant to run: set by every start, cleared by a stop or a failed start.
  std::atomic<bool> starting{false};

  // Starts and stops take turns, so two overlapping starts can never leave an FFmpeg nobody owns.
  std::mutex replay_control;
  // One settings application at a time, so a save from the front end and a toggle from the control endpoint
  // cannot lose each other's change.
  std::mutex apply_lock;
};

// The application handle: how commands, threads and tasks reach the state and the desktop.
struct App {
  AppState& state;
  Desktop& desktop;
};

AppVolumes app_volumes_from(const Settings& settings);

}  // namespace zembra
