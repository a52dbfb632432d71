// The area screenshot: one grab of the whole desktop, frozen under a borderless, always-on-top window "snip" in
// which the page lets the user pick an area. The two records of the open area screenshot (its facts and its
// picture) live here, with the window's life and the commands through which the page reads and ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "platform/monitors.h"
#include "platform/screen_grab.h"

namespace zembra {

struct SnipInfo {
  std::optional<std::string> game;  // the application in front at the grab, game or not
  display::Rect focus;              // the monitor under the pointer, relative to the grab's top-left corner
  std::int32_t width = 0;
  std::int32_t height = 0;
  display::Point origin;            // the grab's top-left corner on the desktop
  bool can_upload = false;          // logged in at the grab
  bool operator==(const SnipInfo&) const = default;
};

// Thread body of the area-screenshot key: grabs the desktop and opens the window over it; when the window is
// open already it is only brought forward. Failures reach the user as a notification.
void capture_snip(App app);
// Starts capture_snip on a thread of its own.
void start_snip_thread(App app);

// A copy of the open area screenshot's facts; none when none is open.
std::optional<SnipInfo> current_snip_info();
// The open area screenshot's picture, a whole BMP file; none when none is open.
std::shared_ptr<const std::string> current_snip_image();
// Destroys the window, then forgets the facts and the picture; the next window is prepared ahead of time.
void close_snip(App app);

// Commands of the page.
json::Json snip_info_json(const std::optional<SnipInfo>& info);  // `snip_info`
Result<std::string> snip_image();                                  // `snip_image`: "no screenshot" when none
void snip_show(App app);                                           // `snip_show`

// The BMP of a grab: 54 bytes of headers, then the pixels top row first (its height field is negative).
std::uint64_t snip_bmp_size(std::uint32_t width, std::uint32_t height);
void write_snip_bmp_header(std::span<std::uint8_t, 54> out, std::uint32_t width, std::uint32_t height);

// The monitor that holds the point, else the nearest one; none for no monitors.
std::optional<display::Rect> monitor_under(display::Point point, std::span<const display::MonitorRect> monitors);

}  // namespace zembra
