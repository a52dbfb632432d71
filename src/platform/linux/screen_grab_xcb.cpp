/*
 * Captures a rectangle of the X root window over XCB and converts it to 4 bytes per pixel in blue,
 * green, red, alpha order, with alpha always 255. grab_screen connects and reads the root visual's
 * channel masks, plus the bits per pixel and row padding of the pixmap format for the root depth.
 * It then sends every GetImage request for the rectangle, in bands, before collecting any reply,
 * and hands each band to convert_pixels at that band's row offset in `out`. convert_pixels copies
 * rows directly when the layout is already LSB-first 32-bit BGRX and otherwise extracts each
 * channel through its mask. pointer_on_screen reports the pointer position and the root window's
 * bounds.
 */
#include "platform/screen_grab.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/xcb_connection.h"

namespace zembra::display {

namespace {

std::uint8_t channel_value(std::uint32_t pixel, std::uint32_t mask) {
  // The channel is shifted down to bit 0 and scaled to 8 bits. Wider channels keep their top 8
  // bits, so a 10-bit 1023 gives 255. Narrower ones are scaled with rounding, so a 5-bit 16 gives
  // (16*255+15)/31 = 132 and 31 gives 255. A zero mask never gets here, because convert_pixels
  // refuses one.
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  std::uint32_t value = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
  const std::uint32_t max = (1u << bits) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

std::uint32_t read_pixel(const std::uint8_t* p, unsigned bytes, bool msb_first) {
  // Bytes are put together in the server's order: {0x12, 0x34} gives 0x3412 LSB first and 0x1234
  // MSB first.
  std::uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    unsigned shift = msb_first ? 8 * (bytes - 1 - i) : 8 * i;
    v |= static_cast<std::uint32_t>(p[i]) << shift;
  }
  return v;
}

bool is_plain_bgrx(const PixelFormat& f) {
  // With LSB-first data the bytes of each 0x00RRGGBB pixel are already B, G, R, X, the output's
  // order, so rows can be copied as they are.
  return f.bits_per_pixel == 32 && !f.msb_first && f.red_mask == 0xff0000 && f.green_mask == 0xff00 &&
         f.blue_mask == 0xff && std::endian::native == std::endian::little;
}

struct ScreenFormat {
  PixelFormat pixels;
  unsigned scanline_pad = 32;
};

Result<ScreenFormat> screen_format(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  ScreenFormat out;
  out.pixels.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found_format = false;
  // The last pixmap format listed for the root depth supplies bits per pixel and row padding,
  // because the loop does not stop at the first match.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth != screen->root_depth) continue;
    out.pixels.bits_per_pixel = it.data->bits_per_pixel;
    out.scanline_pad = it.data->scanline_pad;
    found_format = true;
  }
  bool found_visual = false;
  // Only the root visual is read; a palette-based visual class ends the grab with an error, and
  // the outer loop stops once the visual is found.
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !found_visual; xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
        return fail("the screen uses a colour map");
      }
      out.pixels.red_mask = v.data->red_mask;
      out.pixels.green_mask = v.data->green_mask;
      out.pixels.blue_mask = v.data->blue_mask;
      found_visual = true;
      break;
    }
  }
  if (!found_format || !found_visual) return fail("the screen's pixel format is unknown");
  return out;
}

}  // namespace

Result<void> convert_pixels(const PixelFormat& format, std::span<const std::uint8_t> source, std::size_t stride,
                            std::uint32_t width, std::uint32_t rows, std::span<std::uint8_t> out) {
  const unsigned bpp = format.bits_per_pixel;
  if ((bpp != 16 && bpp != 24 && bpp != 32) || !format.red_mask || !format.green_mask || !format.blue_mask) {
    return fail("unsupported pixel layout");
  }
  const std::size_t bytes = bpp / 8;
  const std::size_t row_out = std::size_t{width} * 4;
  // For width 100 at 24 bits per pixel a stride below 300 bytes is refused, as is a source or an
  // output too short for all the rows.
  if (stride < width * bytes || source.size() < stride * rows || out.size() < row_out * rows) {
    return fail("the picture is shorter than its size");
  }
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = source.data() + stride * y;
    std::uint8_t* dst = out.data() + row_out * y;
    if (is_plain_bgrx(format)) {
      std::memcpy(dst, src, row_out);
      // The fourth byte of each pixel is overwritten with full alpha, whatever it held.
      for (std::size_t x = 3; x < row_out; x += 4) dst[x] = 255;
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t pixel = read_pixel(src + x * bytes, static_cast<unsigned>(bytes), format.msb_first);
      dst[4 * x + 0] = channel_value(pixel, format.blue_mask);
      dst[4 * x + 1] = channel_value(pixel, format.green_mask);
      dst[4 * x + 2] = channel_value(pixel, format.red_mask);
      dst[4 * x + 3] = 255;
    }
  }
  return {};
}

Result<PointerOnScreen> pointer_on_screen() {
  // The pointer is given in root window coordinates, and the bounds are the root window's full
  // size at origin 0,0.
  auto screen = TRY(connect_screen());
  xcb_connection_t* c = screen.connection.get();
  XcbReply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, screen.screen->root), nullptr));
  if (!pointer) return fail("the pointer position cannot be read");
  return PointerOnScreen{{pointer->root_x, pointer->root_y},
                         {0, 0, screen.screen->width_in_pixels, screen.screen->height_in_pixels}};
}

Result<void> grab_screen(Rect area, std::span<std::uint8_t> out) {
  if (area.width <= 0 || area.height <= 0) return fail("the area is empty");
  auto screen = TRY(connect_screen());
  xcb_connection_t* c = screen.connection.get();
  ScreenFormat format = TRY(screen_format(c, screen.screen));
  const auto width = static_cast<std::uint32_t>(area.width);
  // Rows are padded to scanline_pad bits: width 1001 at 24 bits needs 24024 bits, rounded up to
  // 24032, which is 3004 bytes, so a 2 MiB band then holds 2097152 / 3004 = 698 rows.
  const std::size_t stride =
      (std::size_t{width} * format.pixels.bits_per_pixel + format.scanline_pad - 1) / format.scanline_pad *
      format.scanline_pad / 8;
  // The picture is asked for in bands of rows, all requests sent at once: each band is converted while the
  // server is still sending the next, and no reply is larger than a few megabytes.
  const std::size_t band_rows = std::clamp<std::size_t>((std::size_t{2} << 20) / stride, 1, 65535);
  const std::size_t row_out = std::size_t{width} * 4;
  std::vector<std::pair<xcb_get_image_cookie_t, std::int32_t>> bands;
  for (std::int32_t top = 0; top < area.height; top += static_cast<std::int32_t>(band_rows)) {
    // The last band holds whatever is left: a height of 1000 with 698-row bands gives bands at
    // tops 0 and 698, of 698 and 302 rows.
    auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(band_rows, static_cast<std::size_t>(area.height - top)));
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.screen->root, static_cast<std::int16_t>(area.x),
                                static_cast<std::int16_t>(area.y + top), static_cast<std::uint16_t>(width), rows, ~0u);
    bands.emplace_back(cookie, top);
  }
  Result<void> outcome;
  for (const auto& [cookie, top] : bands) {
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(c, cookie, &raw_error));
    XcbReply<xcb_generic_error_t> error(raw_error);
    // After a failure the remaining replies are still read from the connection, but they are no
    // longer converted.
    if (!outcome) continue;  // every reply is still collected
    if (!image || error) {
      outcome = fail("the server did not send the picture");
      continue;
    }
    auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(band_rows, static_cast<std::size_t>(area.height - top)));
    std::span<const std::uint8_t> data(xcb_get_image_data(image.get()),
                                       static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
    // Each band is written at its own row offset in out; convert_pixels refuses the band if what
    // is left of out is too short for it.
    outcome = convert_pixels(format.pixels, data, stride, width, rows, out.subspan(row_out * static_cast<std::size_t>(top)));
  }
  return outcome;
}

}  // namespace zembra::display
