// The four global hotkeys of the settings and start at login.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "core/app_state.h"
#include "platform/desktop.h"

namespace zembra {

// "Ctrl+Alt+Shift+F8" and the like: modifiers first, then one key named as web browsers name key codes without
// their "Key"/"Digit" prefix. The text is trimmed first. Modifiers may come in any order.
Result<Hotkey> parse_hotkey(std::string_view text);

// Unregisters everything, then registers hotkey, squad_hotkey, screenshot_hotkey and snip_hotkey in that order;
// an empty key and a key that an earlier one already names are skipped. The failures are logged one by one and
// returned joined by ". ", and kept by setting in AppState::hotkey_errors for the settings page.
Result<void> register_hotkeys(App app, const Settings& settings);

// While the settings page takes a new key from the keyboard the global hotkeys are let go, so pressing a key
// that is in use saves nothing. Resuming registers the saved settings' keys again; a failure is logged.
void pause_hotkeys(App app);
void resume_hotkeys(App app);
// The main window is gone: a capture its page left running can no longer end, so paused keys come back.
void on_main_window_destroyed(App app);

// Called on the main loop for every press and release of a registered hotkey.
void on_global_shortcut(App app, const Hotkey& pressed, bool is_press);

void apply_autostart(App app, bool on);

}  // namespace zembra
