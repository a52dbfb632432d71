/*
 * Helpers behind the toast that need no X server: reading Xft.dpi from X resource text, clipping a
 * work area to a monitor, and fading a premultiplied picture byte by byte.
 */
#include "platform/overlay.h"

#include <algorithm>
#include <charconv>

namespace zembra::overlay_window {

std::optional<float> xft_dpi(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  while (!resources.empty()) {
    std::size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    // A last line without a newline is still read, and the text then becomes empty so the loop
    // ends.
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    float dpi = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    if (ec == std::errc() && dpi > 0) return dpi;
  }
  return std::nullopt;
}

Rect work_area_on(const Rect& monitor, const Rect& area) {
  int left = std::max(monitor.x, area.x);
  int top = std::max(monitor.y, area.y);
  int right = std::min(monitor.x + monitor.width, area.x + area.width);
  int bottom = std::min(monitor.y + monitor.height, area.y + area.height);
  // A monitor spanning x 0..1920 and an area spanning 1920..3840 touch only at an edge, so right
  // equals left and the whole monitor comes back.
  if (right <= left || bottom <= top) return monitor;
  return {left, top, right - left, bottom - top};
}

void fade_picture(const Canvas& picture, std::uint8_t opacity, std::vector<std::uint8_t>& out) {
  out.resize(picture.bgra.size());
  for (std::size_t i = 0; i < picture.bgra.size(); ++i) {
    // Adding 127 rounds to the nearest value: byte 255 at opacity 128 gives (32640 + 127) / 255 =
    // 128, and the int product cannot overflow.
    out[i] = static_cast<std::uint8_t>((picture.bgra[i] * opacity + 127) / 255);
  }
}

}  // namespace zembra::overlay_window
