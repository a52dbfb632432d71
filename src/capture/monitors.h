// The monitors the capture works with: their sizes (the supervisor restarts the replay when they change), and
// the largest mode and scaling of the display that shows a desktop of a given size (the recorder keeps a
// stretched low-resolution desktop in the panel's shape).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "platform/monitors.h"

namespace zembra {

struct MonitorSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const MonitorSize&) const = default;
};

struct MonitorMode {
  std::uint32_t width = 0;   // of the largest mode the display offers
  std::uint32_t height = 0;
  bool keeps_aspect = false;  // the panel centres the picture or keeps its proportions instead of stretching it
  bool turned = false;        // the display is turned by 90 or 270 degrees
  bool operator==(const MonitorMode&) const = default;
};

// The sizes of the active monitors in the server's order; empty when none can be listed.
std::vector<MonitorSize> enum_monitors();
// The same, failing when the display cannot be asked (so a passing failure is not taken for a change).
Result<std::vector<MonitorSize>> try_enum_monitors();

// try_enum_monitors answered on one watched connection: the sizes are read again only when the X server has
// reported a change of the layout (display::MonitorWatch). For one thread.
using MonitorSizesFn = std::function<Result<std::vector<MonitorSize>>()>;
MonitorSizesFn watch_monitor_sizes();

std::optional<MonitorMode> monitor_mode_for_capture(std::uint32_t width, std::uint32_t height);

// The decisions behind monitor_mode_for_capture, kept apart from the X server so they can be tested.
// The mode with the largest area; on equal areas the earlier one stays.
std::optional<display::ModeSize> largest_display_mode(std::span<const display::ModeSize> modes);
// "Center" and "Full aspect" keep the picture's proportions; "Full", "None" or no property stretch it.
bool scaling_keeps_aspect(std::string_view scaling_mode);
// The first display whose desktop is exactly width x height decides.
std::optional<MonitorMode> choose_monitor_mode(std::span<const display::DisplayPath> paths, std::uint32_t width,
                                               std::uint32_t height);

}  // namespace zembra
