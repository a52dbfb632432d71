// The one application state. Each part has a lock of its own.
//
// Lock orders (a later lock is never held while an earlier one is taken):
//   recorder -> the recorder's RamReplayBuffer;  recorder -> footage, kept_footage
//   encoder -> last_error -> paused_for -> the game tracker's LAST_GAME cache
//   settings -> last_error;  settings -> app_volumes
//   replay_control and apply_lock are taken before any of the above.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "core/clip_store.h"
#include "core/settings.h"

namespace zembra {

class Desktop;

// The running replay recorder belongs to the capture engine; the state only holds it. Its deleter is defined
// there, where the type is complete.
struct Recorder;
struct RecorderDeleter {
  void operator()(Recorder* recorder) const noexcept;
};
using RecorderPtr = std::unique_ptr<Recorder, RecorderDeleter>;
// What a recording leaves for saves to cut clips from (the capture engine's too).
struct ReplayFootage;

struct AppState {
  std::filesystem::path data_dir;    // roaming: settings and stores
  std::filesystem::path buffer_dir;  // <local data folder>/buffer
  std::shared_ptr<SharedGuarded<AppVolumes>> app_volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  Guarded<Settings> settings;
  Guarded<RecorderPtr> recorder;  // empty while the instant replay is off
  // The footage of the recorder in the slot, set and cleared with it: what saves cut from and the status reads,
  // so neither waits for the slot, which a stop holds for seconds.
  Guarded<std::shared_ptr<ReplayFootage>> footage;
  // The footage of a recorder that failed, kept while its replacement starts and until that one has footage.
  Guarded<std::shared_ptr<ReplayFootage>> kept_footage;
  // The supervisor is replacing a failed recorder (the slot may be empty meanwhile).
  std::atomic<bool> restarting{false};
  Guarded<std::optional<std::string>> encoder;  // the encoder kind in use or detected
  // A newer answer of the encoder probes, found in the background after the drivers or FFmpeg changed, that the
  // next recorder start takes up (capture/encoder.h).
  Guarded<std::optional<std::string>> encoder_rechecked;
  Guarded<std::string> last_error;              // "" when there is none
  Guarded<std::function<void(const std::string&)>> tray_toggle;  // sets the tray toggle's text, once built
  Guarded<ClipStore> clips;
  Guarded<std::optional<std::string>> just_updated;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<std::string>> paused_for;
  // The replay is meant to run: set by every start, cleared by a stop or a failed start.
  std::atomic<bool> starting{false};
  // The global hotkeys are let go while the settings page takes a new key from the keyboard.
  std::atomic<bool> hotkeys_paused{false};
  // Why keys of the settings could not be taken for the whole desktop at their last registration, by the
  // setting's name ("snip_hotkey"); a key that works has no entry.
  Guarded<std::map<std::string, std::string>> hotkey_errors;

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

}  // namespace zembra
