// How the user is told that something was saved: the overlay toast, a desktop notification, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace zembra {

// The numbers are fixed: callers and logs rely on them.
enum class PopupChoice { Overlay = 0, NoPopup = 1, Notification = 2 };

// Which way to tell the user about a save for `game` (none when the save failed or no game is known).
PopupChoice popup_policy(App app, const std::optional<std::string>& game);

// Shows one toast on a thread of its own and returns at once; a newer toast ends an older one.
void show_overlay(std::string_view title, std::string_view body, bool ok);

}  // namespace zembra
