/*
 * Turns the platform's monitor list into plain sizes, either once or through a shared watch kept
 * alive inside the returned function, and picks the largest mode and scaling of the display whose
 * desktop matches a capture size.
 */
#include "capture/monitors.h"

namespace zembra {

namespace {

std::vector<MonitorSize> sizes_of(const std::vector<display::MonitorRect>& monitors) {
  std::vector<MonitorSize> sizes;
  sizes.reserve(monitors.size());
  for (const auto& m : monitors) sizes.push_back({m.width, m.height});
  return sizes;
}

}  // namespace

Result<std::vector<MonitorSize>> try_enum_monitors() { return sizes_of(TRY(display::list_monitors())); }

MonitorSizesFn watch_monitor_sizes() {
  // Each copy of the returned function shares this one watch; TRY makes a failed read the
  // function's failure.
  return [watch = std::make_shared<display::MonitorWatch>()]() -> Result<std::vector<MonitorSize>> {
    return sizes_of(TRY(watch->current()));
  };
}

// A failure gives an empty list, the same answer as no monitors.
std::vector<MonitorSize> enum_monitors() { return try_enum_monitors().value_or(std::vector<MonitorSize>{}); }

std::optional<display::ModeSize> largest_display_mode(std::span<const display::ModeSize> modes) {
  if (modes.empty()) return std::nullopt;
  display::ModeSize best = modes.front();
  for (const auto& mode : modes.subspan(1)) {
    // Products are taken in 64 bits so large sizes cannot overflow; strict ">" keeps the earlier
    // mode, so 1920x1080 stays before 1080x1920.
    if (std::uint64_t{mode.width} * mode.height > std::uint64_t{best.width} * best.height) best = mode;
  }
  return best;
}

bool scaling_keeps_aspect(std::string_view scaling_mode) {
  return scaling_mode == "Center" || scaling_mode == "Full aspect";
}

std::optional<MonitorMode> choose_monitor_mode(std::span<const display::DisplayPath> paths, std::uint32_t width,
                                               std::uint32_t height) {
  for (const auto& path : paths) {
    if (path.desktop_width != width || path.desktop_height != height) continue;
    auto largest = largest_display_mode(path.modes);
    // The first matching display decides even without modes; later matches are not tried.
    if (!largest) return std::nullopt;
    return MonitorMode{largest->width, largest->height, scaling_keeps_aspect(path.scaling_mode), path.turned};
  }
  return std::nullopt;
}

std::optional<MonitorMode> monitor_mode_for_capture(std::uint32_t width, std::uint32_t height) {
  auto paths = display::list_display_paths();
  return choose_monitor_mode(paths, width, height);
}

}  // namespace zembra
