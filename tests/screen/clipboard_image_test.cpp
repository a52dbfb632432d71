/*
 * Checks PNG decoding and its conversion into clipboard bitmaps. decode_png accepts 8-bit RGB and
 * RGBA only, refusing other formats with "unsupported image" and damaged or oversized data with
 * other text. clipboard_dib turns a decoded image into a 40-byte header followed by bottom-up
 * 32-bit pixels, bmp_file puts a 14-byte file header in front of that bitmap, and
 * set_clipboard_image places the untouched PNG and that BMP on the fake desktop's clipboard
 * together.
 */
#include <gtest/gtest.h>

#include "fakes/desktop_fake.h"
#include "png_fixture.h"
#include "screen/clipboard_image.h"

namespace zembra {
namespace {

using testing::encode_png;

// Reads four bytes at the offset as a little-endian unsigned 32-bit value, the byte order of the
// bitmap headers.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

TEST(ClipboardImage, an_rgba_png_becomes_a_bottom_up_opaque_bitmap_with_its_colours) {
  // 3 x 2: the second row holds a fully transparent pixel whose colour must survive.
  const std::uint8_t rgba[] = {
      255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
      10, 20, 30, 0,    40, 50, 60, 128,  70, 80, 90, 255,
  };
  std::string png = encode_png(3, 2, PNG_FORMAT_RGBA, rgba);
  ASSERT_FALSE(png.empty());
  auto image = decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->channels, 4u);

  std::string dib = clipboard_dib(*image);
  // 40 header bytes plus 3 × 2 pixels at 4 bytes each gives 64 bytes.
  ASSERT_EQ(dib.size(), 40u + 3 * 2 * 4);
  // The header fields in order: header size 40, width 3, positive height 2 (rows bottom-up), one
  // plane with 32 bits per pixel in the upper half, no compression, then 24 bytes of pixels.
  EXPECT_EQ(u32_at(dib, 0), 40u);
  EXPECT_EQ(u32_at(dib, 4), 3u);
  EXPECT_EQ(u32_at(dib, 8), 2u);
  EXPECT_EQ(u32_at(dib, 12), 1u | (32u << 16));
  EXPECT_EQ(u32_at(dib, 16), 0u);
  EXPECT_EQ(u32_at(dib, 20), 24u);
  // The remaining header fields, offsets 24 to 39, are all zero.
  for (std::size_t at = 24; at < 40; ++at) EXPECT_EQ(dib[at], 0) << at;
  const std::string pixels = dib.substr(40);
  // The rows come last one first, each pixel in reversed channel order with its alpha set to 255,
  // so the transparent pixel keeps its colour.
  const std::string expected = std::string("\x1e\x14\x0a\xff" "\x3c\x32\x28\xff" "\x5a\x50\x46\xff"  // last row first
                                           "\x00\x00\xff\xff" "\x00\xff\x00\xff" "\xff\x00\x00\xff", 24);
  EXPECT_EQ(pixels, expected);

  std::string bmp = bmp_file(dib);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // The file header holds "BM", the whole file size, and 54 = 14 + 40 as the offset of the pixels,
  // followed by the bitmap unchanged.
  EXPECT_EQ(u32_at(bmp, 2), bmp.size());
  EXPECT_EQ(u32_at(bmp, 10), 54u);
  EXPECT_EQ(bmp.substr(14), dib);
}

// Grey, 16-bit and palette images are refused outright; the RGB image decodes with 3 channels.
TEST(ClipboardImage, only_8_bit_rgb_and_rgba_are_taken) {
  const std::uint8_t grey[4] = {0, 64, 128, 255};
  const std::uint16_t grey16[4] = {0, 1000, 30000, 65535};
  const std::uint16_t rgba16[16] = {};
  const std::uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::uint8_t indices[4] = {0, 1, 1, 0};
  const std::uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
  struct Case {
    const char* kind;
    std::string png;
    bool taken;
  };
  const Case cases[] = {
      {"grey", encode_png(2, 2, PNG_FORMAT_GRAY, grey), false},
      {"grey 16-bit", encode_png(2, 2, PNG_FORMAT_LINEAR_Y, grey16), false},
      {"rgba 16-bit", encode_png(2, 2, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16), false},
      {"palette", encode_png(2, 2, PNG_FORMAT_RGB_COLORMAP, indices, palette, 2), false},
      {"rgb", encode_png(2, 2, PNG_FORMAT_RGB, rgb), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_FALSE(c.png.empty());
    auto image = decode_png(c.png);
    if (c.taken) {
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->channels, 3u);
      // The bottom row comes first, so the bitmap opens with the second row's two pixels, channels
      // reversed and 255 added as alpha.
      EXPECT_EQ(clipboard_dib(*image).substr(40, 8), std::string("\x09\x08\x07\xff\x0c\x0b\x0a\xff", 8));
    } else {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), "unsupported image");
    }
  }
}

// Each broken input fails with some non-empty text other than "unsupported image"; only the
// over-limit pixel count has its text fixed here.
TEST(ClipboardImage, damaged_and_oversized_files_fail_with_the_decoders_text) {
  const std::uint8_t rgba[16] = {};
  std::string png = encode_png(2, 2, PNG_FORMAT_RGBA, rgba);
  struct Case {
    const char* kind;
    std::string bytes;
    std::string error;  // empty: any text but "unsupported image"
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"not a PNG", "GIF89a and then some", ""},
      {"cut short", png.substr(0, png.size() / 2), ""},
      {"wider than the limit", testing::with_header_size(png, 40000, 2), ""},
      {"more pixels than the limit", testing::with_header_size(png, 30000, 30000), "the image is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto image = decode_png(c.bytes);
    ASSERT_FALSE(image);
    EXPECT_FALSE(image.error().empty());
    EXPECT_NE(image.error(), "unsupported image");
    if (!c.error.empty()) EXPECT_EQ(image.error(), c.error);
  }
}

TEST(ClipboardImage, the_png_goes_on_the_clipboard_unchanged_beside_its_bitmap) {
  const std::uint8_t rgb[3] = {200, 100, 50};
  std::string png = encode_png(1, 1, PNG_FORMAT_RGB, rgb);
  testing::FakeDesktop desktop;
  ASSERT_TRUE(set_clipboard_image(desktop, png));
  auto placed = desktop.clipboard_image();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->png, png);
  // A 1 × 1 image gives 14 + 40 + 4 = 58 bytes, and its single pixel sits at offset 54.
  EXPECT_EQ(placed->bmp.size(), 14u + 40 + 4);
  EXPECT_EQ(placed->bmp.substr(54), std::string("\x32\x64\xc8\xff", 4));

  // A damaged PNG leaves set_clipboard_image without a value.
  EXPECT_EQ(set_clipboard_image(desktop, "\x89PNG broken").has_value(), false);
}

}  // namespace
}  // namespace zembra
