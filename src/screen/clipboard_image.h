// An image on the clipboard: the PNG the area screenshot made, offered as it is and as a bitmap for programs
// that only paste bitmaps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"

namespace zembra {

// A decoded PNG: 8-bit samples, 3 (RGB) or 4 (RGBA) per pixel, rows top first without gaps.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> pixels;
};

// The largest picture a PNG may hold here: more than any desktop of several 4K monitors, less than would
// exhaust the memory of a machine that has to keep recording.
inline constexpr std::uint32_t kMaxImageSide = 32768;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 27;

// Decodes a PNG whose pixels are 8-bit RGB or RGBA; any other kind is "unsupported image". A damaged file
// fails with the decoder's text, a larger one than the limits above with "the image is too large".
Result<DecodedImage> decode_png(std::string_view png);

// The clipboard's device-independent bitmap: a 40-byte header, then the rows from last to first, each pixel
// blue, green, red and 255 (the image's own alpha is left out).
std::string clipboard_dib(const DecodedImage& image);

// A BMP file: the 14-byte file header before the bitmap.
std::string bmp_file(std::string_view dib);

// Offers the PNG on the clipboard as "image/png" (its bytes unchanged) and as "image/bmp". Fails with the
// decoder's text, "unsupported image" or "could not copy the image".
Result<void> set_clipboard_image(Desktop& desktop, std::string_view png);

}  // namespace zembra
