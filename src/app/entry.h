// The process entry's own decisions: the Windows build check and the one-time tray hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace zembra {

inline constexpr std::string_view kWindowsCheckCaption = "Zembra!";
inline constexpr std::string_view kWindowsCheckText =
    "Zembra! needs Windows 11.\n\nIt uses Windows 11's per-app audio capture to record each app at its own volume.";

// Whether a CurrentBuildNumber text passes the check: trimmed, an optional "+", digits only, within 32 bits,
// 22000 or more.
bool build_number_passes(std::string_view text);

// The check as the app runs it: Linux stores no build number, and without a stored value it passes; a value
// placed in the registry stand-in is judged as Windows would judge it.
bool windows_check_passes();

// The first time the main window is closed: remember it, save the settings, and tell the user the app keeps
// running in the tray.
void show_tray_hint(App app);

}  // namespace zembra
