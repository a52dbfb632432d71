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
// returned joined by ". ".
Result<void> register_hotkeys(App app, const Settings& settings);

// Called on the main loop for every press and release of a registered hotkey.
void on_global_shortcut(App app, const Hotkey& pressed, bool is_press);

void apply_autostart(App app, bool on);

}  // namespace zembra
