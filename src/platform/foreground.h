// The window in front, as the game detection reads it: the process that owns it, its title, and where it lies
// against the monitors. On Linux the window manager names it in the root window's _NET_ACTIVE_WINDOW; the X
// server itself (its XRes extension) tells which process drew it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_grab.h"

namespace zembra::foreground {

struct ForegroundWindow {
  std::uint32_t pid = 0;                // the owner process; 0 when the server and the window cannot tell
  std::string title;                    // UTF-8 (invalid bytes replaced), at most 255 UTF-16 units, untrimmed
  std::optional<display::Rect> frame;   // the outer rectangle on the screen, frame included; none when unknown
  std::vector<display::Rect> monitors;  // the active monitors
};

// The window in front now. None without an X display or an active window (a focus change in progress), and
// for the desktop's own windows: the desktop and the docks (panels, taskbars).
std::optional<ForegroundWindow> active_window();

// The monitor `frame` overlaps most (the first of equal overlaps); none when it overlaps none.
std::optional<display::Rect> best_monitor(const display::Rect& frame, const std::vector<display::Rect>& monitors);

}  // namespace zembra::foreground
