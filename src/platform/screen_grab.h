// The whole X screen as one picture, and where the pointer is on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace zembra::display {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct PointerOnScreen {
  Point pointer;  // in screen pixels
  Rect screen;    // the whole screen: on X it always starts at (0,0)
};

// Fails when the display cannot be opened.
Result<PointerOnScreen> pointer_on_screen();

// Reads `area` of the screen into `out` (area.width x area.height x 4 bytes), rows top first without gaps,
// each pixel as blue, green, red and 255. Fails when the display cannot be opened or the server refuses.
Result<void> grab_screen(Rect area, std::span<std::uint8_t> out);

// How the server lays out the pixels it sends.
struct PixelFormat {
  unsigned bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;        // the server's image byte order
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0x00ff00;
  std::uint32_t blue_mask = 0x0000ff;
};

// Converts `rows` rows of `width` pixels (each row `stride` bytes long) into blue, green, red, 255. Fails for
// a layout it cannot read (fewer than 15 or odd bits per pixel, a colour map, empty masks).
Result<void> convert_pixels(const PixelFormat& format, std::span<const std::uint8_t> source, std::size_t stride,
                            std::uint32_t width, std::uint32_t rows, std::span<std::uint8_t> out);

}  // namespace zembra::display
