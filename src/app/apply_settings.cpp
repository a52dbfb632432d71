/*
 * Applies a whole settings record to the running app. The two public entry points take the apply
 * turn and hand the record to one shared body, which saves it, makes it live and then brings each
 * affected subsystem into line. The two comparison helpers decide which of the costlier effects,
 * re-registering hotkeys or restarting the replay, a given change actually needs.
 */
#include "app/apply_settings.h"

#include <cmath>
#include <mutex>

#include "app/hotkeys.h"
#include "capture/encoder.h"
#include "capture/replay.h"
#include "clips/game_folders.h"
#include "core/events.h"
#include "core/settings_file.h"
#include "platform/desktop.h"

namespace zembra {

namespace {

// A NaN microphone volume on either side always counts as a change, so a record holding one always
// restarts a running replay.
bool recording_keys_differ(const Settings& a, const Settings& b) {
  bool mic_volume_changed = std::isnan(a.mic_volume) || std::isnan(b.mic_volume) || a.mic_volume != b.mic_volume;
  return a.fps != b.fps || a.resolution != b.resolution || a.quality != b.quality || a.monitor != b.monitor ||
         a.encoder != b.encoder || a.record_system_audio != b.record_system_audio || a.record_mic != b.record_mic ||
         mic_volume_changed || a.mic_device != b.mic_device || a.separate_mic_track != b.separate_mic_track ||
         a.buffer_in_ram != b.buffer_in_ram;
}

bool hotkeys_differ(const Settings& a, const Settings& b) {
  return a.hotkey != b.hotkey || a.squad_hotkey != b.squad_hotkey || a.screenshot_hotkey != b.screenshot_hotkey ||
         a.snip_hotkey != b.snip_hotkey;
}

// The body of an application; the caller holds the apply turn.
Result<void> apply_locked(App app, Settings settings) {
  AppState& state = app.state;
  // The previous live record, copied before replacement, is what every later comparison measures
  // the change against.
  Settings old = state.settings.copy();

  // Filing clips into game folders happens once; the file must never say it has not happened after it did.
  settings.game_folders_sorted = settings.game_folders_sorted || old.game_folders_sorted;

  // Saving comes first: a failed save returns here before the live settings, volumes or anything
  // else has changed.
  TRY_VOID(save_settings(state.data_dir, settings));
  state.settings.set(settings);
  state.app_volumes->replace(app_volumes_from(settings));
  app.desktop.grant_asset_scope(settings.output_dir);

  if (settings.launch_on_startup != old.launch_on_startup) apply_autostart(app, settings.launch_on_startup);

  // Starts as success; a hotkey failure is kept, and a failed replay restart replaces it, so the
  // caller sees at most one error.
  Result<void> result;
  // Hotkeys are only re-registered when one of the four key texts changed, leaving current
  // registrations alone otherwise.
  if (hotkeys_differ(settings, old)) result = register_hotkeys(app, settings);

  if (settings.encoder != old.encoder) forget_encoder_choice(app);

  // Only the switch from off to on moves clips; turning game folders off leaves clips where they
  // are.
  if (settings.game_folders && !old.game_folders) {
    move_clips_to_game_folders(app);
    app.desktop.emit(events::kClipsMoved, "null");
  }

  if (recording_keys_differ(settings, old)) {
    // By the footage, not the slot, which a supervisor's stop holds for seconds.
    bool recording = state.footage.copy() != nullptr;
    if (recording) {
      // The restart only happens when a recording is already running; a stopped replay stays
      // stopped and picks up the new settings on its next start.
      if (auto started = restart_replay(app); !started) result = std::move(started);
    }
  }
  return result;
}

}  // namespace

Result<void> apply_settings(App app, Settings settings) {
  std::lock_guard turn(app.state.apply_lock);
  return apply_locked(app, std::move(settings));
}

// The copy, the caller's edit and the apply all happen under one turn, so no other apply can land
// between them; a failed apply returns its error and the edited record is not returned.
Result<Settings> apply_settings_change(App app, const std::function<void(Settings&)>& change) {
  std::lock_guard turn(app.state.apply_lock);
  Settings settings = app.state.settings.copy();
  change(settings);
  TRY_VOID(apply_locked(app, settings));
  return settings;
}

}  // namespace zembra
