/*
 * Builds two monitor lists from what a `MonitorSource` reports: capture monitors, matched by size
 * to outputs to borrow their primary flag and EDID name, and display devices for the colour
 * settings. The capture list is cached in a process-wide guarded slot and replaced on a refresh;
 * the device lists read the outputs again on each call. When the server marks no output primary,
 * the first output at the desktop's origin counts as primary.
 */
#include "screen/monitors.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/guarded.h"
#include "core/log.h"

namespace zembra {

using json::Json;

namespace {

Guarded<std::optional<std::vector<Monitor>>>& monitors_cache() {
  // Never deleted; empty until the first listing.
  static auto* cache = new Guarded<std::optional<std::vector<Monitor>>>();
  return *cache;
}

// The friendly name of the first pair for `device` when it has one.
std::optional<std::string> friendly_name_for(std::span<const FriendlyName> names, std::string_view device) {
  // Only the first pair for the device decides: an empty name there gives no name, even if a later
  // pair has one.
  for (const auto& pair : names) {
    if (pair.device != device) continue;
    if (pair.name.empty()) return std::nullopt;
    return pair.name;
  }
  return std::nullopt;
}

}  // namespace

const MonitorSource& x11_monitor_source() {
  static const MonitorSource source{
      [] { return display::list_monitors().value_or(std::vector<display::MonitorRect>{}); },
      [] { return display::list_outputs(); },
  };
  return source;
}

std::string edid_monitor_name(std::string_view edid) {
  // The base block holds four 18-byte descriptors from byte 54; a display descriptor starts with three zero
  // bytes, then its tag. The name is at most 13 characters, ended by a line feed and padded with blanks.
  constexpr std::size_t kFirst = 54;
  constexpr std::size_t kSize = 18;
  // Descriptors start at 54, 72, 90 and 108; the next, at 126, would pass the 126 bound, so the
  // loop stops.
  if (edid.size() < 128) return "";
  for (std::size_t at = kFirst; at + kSize <= 126; at += kSize) {
    std::string_view d = edid.substr(at, kSize);
    // Only a display descriptor tagged 0xFC (monitor name) is read; any other descriptor is passed
    // over.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || static_cast<unsigned char>(d[3]) != 0xFC) continue;
    std::string name;
    // Byte 4 is skipped; bytes 5 to 17 give at most 13 characters. Bytes outside printable ASCII
    // are dropped.
    for (char c : d.substr(5)) {
      if (c == '\n' || c == '\0') break;
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) name += c;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    return name;
  }
  return "";
}

std::vector<DisplayDevice> display_devices_of(std::span<const display::Output> outputs) {
  // When the server names a primary, its flags are used as given. Otherwise only the first output
  // at (0, 0) counts: with A at (1920, 0), B at (0, 0) and C at (0, 0), only B is primary.
  bool server_has_primary = std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.randr_primary; });
  std::vector<DisplayDevice> devices;
  bool corner_taken = false;
  for (const auto& o : outputs) {
    bool primary = server_has_primary ? o.randr_primary : (o.x == 0 && o.y == 0 && !corner_taken);
    if (primary && !server_has_primary) corner_taken = true;
    devices.push_back({o.name, primary});
  }
  return devices;
}

std::vector<FriendlyName> friendly_names_of(std::span<const display::Output> outputs) {
  std::vector<FriendlyName> names;
  // One pair per output, in output order; the name is empty when the EDID has none.
  for (const auto& o : outputs) names.push_back({o.name, edid_monitor_name(o.edid)});
  return names;
}

std::vector<Monitor> match_monitors(std::span<const display::MonitorRect> capture,
                                    std::span<const display::Output> outputs) {
  auto devices = display_devices_of(outputs);
  auto names = friendly_names_of(outputs);
  // Indexes of outputs not yet matched. Each is used at most once.
  std::vector<std::size_t> remaining(outputs.size());
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;

  std::vector<Monitor> monitors;
  // At most `kMaxCaptureMonitors` capture monitors are listed; any more are left out.
  for (std::size_t index = 0; index < capture.size() && index < kMaxCaptureMonitors; ++index) {
    const auto& rect = capture[index];
    Monitor m;
    m.index = static_cast<std::uint32_t>(index);
    // A negative width or height becomes 0.
    m.width = static_cast<std::uint32_t>(std::max(rect.width, 0));
    m.height = static_cast<std::uint32_t>(std::max(rect.height, 0));
    auto same_size = std::find_if(remaining.begin(), remaining.end(), [&](std::size_t i) {
      return outputs[i].width == m.width && outputs[i].height == m.height;
    });
    // Same size first, else the first remaining output. For captures 2560×1440 then 1920×1080 and
    // outputs HDMI 1920×1080 then DP 2560×1440, the first takes DP and the second HDMI.
    auto matched = same_size != remaining.end() ? same_size : remaining.begin();
    std::optional<std::string> friendly;
    // Once the outputs run out, the monitor stays non-primary and gets the numbered name.
    if (matched != remaining.end()) {
      m.primary = devices[*matched].primary;
      friendly = friendly_name_for(names, outputs[*matched].name);
      remaining.erase(matched);
    }
    // Numbered from 1 though `index` starts at 0: index 0 becomes "Display 1".
    m.name = friendly ? *friendly : fmt::format("Display {}", index + 1);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

std::string describe_monitors(std::span<const Monitor> monitors) {
  std::string out = "[";
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // `Json::dump` quotes and escapes the name.
    out += fmt::format("{}Monitor {{ index: {}, name: {}, width: {}, height: {}, primary: {} }}", i ? ", " : "",
                       m.index, Json(m.name).dump(), m.width, m.height, m.primary);
  }
  return out + "]";
}

std::vector<Monitor> list_monitors(bool refresh, const MonitorSource& source) {
  // With refresh false and a cached list, the source is not asked at all.
  if (!refresh) {
    auto cached = monitors_cache().copy();
    if (cached) return *cached;
  }
  auto capture = source.capture_monitors();
  auto outputs = source.outputs();
  auto monitors = match_monitors(capture, outputs);
  log_fmt("[monitors] {}", describe_monitors(monitors));
  // Each new listing replaces the cache, including with an empty list.
  monitors_cache().set(monitors);
  return monitors;
}

std::vector<DisplayDevice> list_display_devices(const MonitorSource& source) {
  return display_devices_of(source.outputs());
}

std::vector<FriendlyName> monitor_friendly_names(const MonitorSource& source) {
  return friendly_names_of(source.outputs());
}

std::vector<DisplayMonitor> display_monitors(const MonitorSource& source) {
  // The outputs are read once, so devices and names come from the same answer. A device without a
  // name becomes "Monitor k" from 1, unlike the "Display N" of the capture list.
  auto outputs = source.outputs();
  auto devices = display_devices_of(outputs);
  auto names = friendly_names_of(outputs);
  std::vector<DisplayMonitor> out;
  for (std::size_t k = 0; k < devices.size(); ++k) {
    auto friendly = friendly_name_for(names, devices[k].name);
    out.push_back({devices[k].name, friendly ? *friendly : fmt::format("Monitor {}", k + 1), devices[k].primary});
  }
  return out;
}

Json monitors_json(std::span<const Monitor> monitors) {
  Json out = Json::array();
  for (const auto& m : monitors) {
    Json e = Json::object();
    e["index"] = m.index;
    e["name"] = m.name;
    e["width"] = m.width;
    e["height"] = m.height;
    e["primary"] = m.primary;
    out.push_back(std::move(e));
  }
  return out;
}

Json display_monitors_json(std::span<const DisplayMonitor> monitors) {
  Json out = Json::array();
  for (const auto& m : monitors) {
    Json e = Json::object();
    e["id"] = m.id;
    e["name"] = m.name;
    e["primary"] = m.primary;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zembra
