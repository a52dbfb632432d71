// The monitors of the X screen as the capture sees them: where each one lies on the screen, and for each lit
// display the size of its desktop, the modes its panel offers and how the panel scales a smaller picture.
// Decisions on these facts live in capture/monitors; this layer only asks the X server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace zembra::display {

struct MonitorRect {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorRect&) const = default;
};

// The active monitors in the X server's order (the primary one first, then the others in output order), which
// stays the same until the monitor layout changes. Fails when the display named by DISPLAY cannot be opened.
Result<std::vector<MonitorRect>> list_monitors();

// The same list kept up to date on one connection to the X server: it is read again only after the server has
// reported a change of the screen, a display (CRTC) or an output, so a look costs no round trip. Virtual
// monitors set with `xrandr --setmonitor` send no report; they are seen with the next change. One thread at a
// time.
class MonitorWatch {
 public:
  MonitorWatch();
  ~MonitorWatch();
  MonitorWatch(const MonitorWatch&) = delete;
  MonitorWatch& operator=(const MonitorWatch&) = delete;

  // Opens the connection at the first call (and again after a failed one).
  Result<std::vector<MonitorRect>> current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ModeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ModeSize&) const = default;
};

// One lit display: the size of the desktop it shows (its CRTC on the screen), every mode its first output
// offers in the server's order, and that output's "scaling mode" property ("" when the driver has none).
struct DisplayPath {
  std::uint32_t desktop_width = 0;
  std::uint32_t desktop_height = 0;
  std::vector<ModeSize> modes;
  std::string scaling_mode;
  bool turned = false;  // rotated by 90 or 270 degrees
};

// The lit displays in CRTC order; empty when the display cannot be opened or has no RandR.
std::vector<DisplayPath> list_display_paths();

}  // namespace zembra::display
