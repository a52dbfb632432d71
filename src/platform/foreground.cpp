/*
 * Picks the monitor that a window frame covers most by comparing the areas where their rectangles
 * intersect.
 */
#include "platform/foreground.h"

#include <algorithm>

namespace zembra::foreground {

namespace {

std::int64_t overlap(const display::Rect& a, const display::Rect& b) {
  std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  // Edges are computed in 64 bits so that x plus a large width cannot overflow. A frame at 0,0 of
  // 100×100 against a monitor at 50,50 of 100×100 overlaps 50 by 50, an area of 2500.
  std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

}  // namespace

std::optional<display::Rect> best_monitor(const display::Rect& frame, const std::vector<display::Rect>& monitors) {
  std::optional<display::Rect> best;
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    std::int64_t area = overlap(frame, m);
    // The strict comparison keeps the first of equal overlaps, and a zero overlap never selects a
    // monitor.
    if (area > best_area) {
      best = m;
      best_area = area;
    }
  }
  return best;
}

}  // namespace zembra::foreground
