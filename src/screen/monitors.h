// The two monitor lists of the settings screens: the capture monitors (numbered as the capture numbers them, the
// number being the `monitor` setting) and the display devices the colour settings are kept for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/display_outputs.h"
#include "platform/monitors.h"

namespace zembra {

struct Monitor {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct DisplayMonitor {
  std::string id;
  std::string name;
  bool primary = false;
  bool operator==(const DisplayMonitor&) const = default;
};

// A display device: an output that shows part of the desktop, by its output name.
struct DisplayDevice {
  std::string name;
  bool primary = false;
  bool operator==(const DisplayDevice&) const = default;
};

// An output name and the name its monitor gives itself (empty when it gives none).
struct FriendlyName {
  std::string device;
  std::string name;
  bool operator==(const FriendlyName&) const = default;
};

// What the X server says, asked once per listing; tests hand in their own.
struct MonitorSource {
  std::function<std::vector<display::MonitorRect>()> capture_monitors;  // in the capture's order
  std::function<std::vector<display::Output>()> outputs;
};
const MonitorSource& x11_monitor_source();

// The capture can use at most this many monitors.
inline constexpr std::size_t kMaxCaptureMonitors = 8;

// `list_monitors`: with refresh false the list of the last listing (once there has been one), else a new
// listing, which replaces it. Never fails: no display gives an empty list.
std::vector<Monitor> list_monitors(bool refresh, const MonitorSource& source = x11_monitor_source());

// `display_monitors`: the display devices with their names.
std::vector<DisplayMonitor> display_monitors(const MonitorSource& source = x11_monitor_source());

// The display devices in output order; the primary one is the server's primary output, or else the one at the
// desktop's top-left corner.
std::vector<DisplayDevice> list_display_devices(const MonitorSource& source = x11_monitor_source());
std::vector<FriendlyName> monitor_friendly_names(const MonitorSource& source = x11_monitor_source());

// The decisions, apart from the X server.
std::vector<DisplayDevice> display_devices_of(std::span<const display::Output> outputs);
std::vector<FriendlyName> friendly_names_of(std::span<const display::Output> outputs);
// Each capture monitor takes the first remaining device of its size, else the first remaining one.
std::vector<Monitor> match_monitors(std::span<const display::MonitorRect> capture,
                                    std::span<const display::Output> outputs);
// The monitor name in an EDID block (descriptor 0xFC), trimmed; empty when it has none.
std::string edid_monitor_name(std::string_view edid);

// "[Monitor { index: 0, name: \"Display 1\", width: 1920, height: 1080, primary: true }]" for the log.
std::string describe_monitors(std::span<const Monitor> monitors);

json::Json monitors_json(std::span<const Monitor> monitors);
json::Json display_monitors_json(std::span<const DisplayMonitor> monitors);

}  // namespace zembra
