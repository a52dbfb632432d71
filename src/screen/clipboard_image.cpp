/*
 * Decodes a PNG from memory with libpng into tightly packed 8-bit RGB or RGBA rows, turns those
 * into a bottom-up 32-bit device-independent bitmap, puts a BMP file header in front of it, and
 * offers both the PNG and the BMP to the desktop. `decode_png` keeps every value it changes in a
 * heap `PngRun`, so the error callback's long jump leaves that state intact. The `PngRun`
 * destructor frees the libpng structures on every way out.
 */
#include "screen/clipboard_image.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace zembra {

namespace {

// Little-endian writes into a string already sized by the caller to cover `at` through `at + 1`
// (or `at + 3` for `put_u32`).
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Everything a decoding run changes lives here, on the heap: libpng reports errors by a long jump back into
// decode_png, after which local variables changed since the jump point would hold no reliable value.
struct PngRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view input;
  std::size_t offset = 0;
  std::string error;
  DecodedImage image;
  std::vector<png_bytep> rows;

  // Runs on every return, including one after the long jump, so the structs are freed whatever
  // stage failed. `info` is passed only once it has been created.
  ~PngRun() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Stores the message and jumps back to the `setjmp` in `decode_png`, which returns it as the
// failure. This callback never returns to libpng.
void on_png_error(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  run->error = message ? message : "the image cannot be read";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Serves bytes from `input` starting at `offset`. A request past the end raises a libpng error
// that reaches `on_png_error`: with 100 bytes, offset 96 and length 8, only 4 remain, so it fails.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
  if (run->input.size() - run->offset < length) png_error(png, "the image ends too early");
  std::memcpy(out, run->input.data() + run->offset, length);
  run->offset += length;
}

}  // namespace

Result<DecodedImage> decode_png(std::string_view png) {
  auto run = std::make_unique<PngRun>();
  run->input = png;
  run->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, run.get(), on_png_error, on_png_warning);
  if (!run->png) return fail("the image cannot be read");
  run->info = png_create_info_struct(run->png);
  if (!run->info) return fail("the image cannot be read");
  // Every libpng error from here on lands on this line with a nonzero value. The failures above
  // return before the jump point exists.
  if (setjmp(png_jmpbuf(run->png))) return fail(run->error);

  png_set_read_fn(run->png, run.get(), read_from_memory);
  png_set_user_limits(run->png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(run->png, 8 << 20);
  png_read_info(run->png, run->info);
  const png_uint_32 width = png_get_image_width(run->png, run->info);
  const png_uint_32 height = png_get_image_height(run->png, run->info);
  const int color_type = png_get_color_type(run->png, run->info);
  const int bit_depth = png_get_bit_depth(run->png, run->info);
  // Only 8-bit RGB and RGBA pass, so no libpng transforms are needed and each row is exactly width
  // × channels bytes.
  if (bit_depth != 8 || (color_type != PNG_COLOR_TYPE_RGB && color_type != PNG_COLOR_TYPE_RGB_ALPHA)) {
    return fail("unsupported image");
  }
  // Multiplied in 64 bits: 32768 × 32768 = 2^30 is refused, 16384 × 8192 = 2^27 passes.
  if (std::uint64_t{width} * height > kMaxImagePixels) return fail("the image is too large");

  // Lets `png_read_image` assemble all the passes of an interlaced file into the full rows.
  png_set_interlace_handling(run->png);
  png_read_update_info(run->png, run->info);
  DecodedImage& image = run->image;
  image.width = width;
  image.height = height;
  image.channels = color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  const std::size_t stride = std::size_t{width} * image.channels;
  image.pixels.resize(stride * height);
  run->rows.resize(height);
  // The row pointers point into `pixels`, so libpng writes straight into the image. Both live in
  // `run` and survive a jump.
  for (png_uint_32 y = 0; y < height; ++y) run->rows[y] = image.pixels.data() + stride * y;
  png_read_image(run->png, run->rows.data());
  png_read_end(run->png, nullptr);
  // Moved out before `run` is destroyed at the end of the function.
  return std::move(run->image);
}

// The header holds size 40, width, a positive height (rows stored bottom-up), 1 plane, 32 bits,
// compression 0 and the image size. Bytes 24–39 stay zero. A 2 × 3 image gives 24 pixel bytes and
// 64 in all.
std::string clipboard_dib(const DecodedImage& image) {
  const std::size_t pixel_bytes = std::size_t{image.width} * image.height * 4;
  std::string dib(40 + pixel_bytes, '\0');
  put_u32(dib, 0, 40);
  put_u32(dib, 4, image.width);
  put_u32(dib, 8, image.height);
  put_u16(dib, 12, 1);
  put_u16(dib, 14, 32);
  put_u32(dib, 16, 0);
  put_u32(dib, 20, static_cast<std::uint32_t>(pixel_bytes));
  const std::size_t stride = std::size_t{image.width} * image.channels;
  char* out = dib.data() + 40;
  // Counts `row` from height − 1 down to 0, so the image's last row comes first. With height 0 the
  // loop does nothing.
  for (std::uint32_t row = image.height; row-- > 0;) {
    const std::uint8_t* in = image.pixels.data() + stride * row;
    for (std::uint32_t x = 0; x < image.width; ++x, in += image.channels, out += 4) {
      // Swaps RGB to BGR; an RGBA pixel's alpha at `in[3]` is stepped over by the `channels`
      // stride.
      out[0] = static_cast<char>(in[2]);
      out[1] = static_cast<char>(in[1]);
      out[2] = static_cast<char>(in[0]);
      out[3] = static_cast<char>(0xff);
    }
  }
  return dib;
}

// Writes "BM", the total file size and the pixel offset 54 (the 14-byte file header plus the
// 40-byte header). The reserved bytes stay zero.
std::string bmp_file(std::string_view dib) {
  std::string file(14, '\0');
  file[0] = 'B';
  file[1] = 'M';
  put_u32(file, 2, static_cast<std::uint32_t>(14 + dib.size()));
  put_u32(file, 10, 14 + 40);
  file.append(dib);
  return file;
}

Result<void> set_clipboard_image(Desktop& desktop, std::string_view png) {
  // A decoding failure returns here with the decoder's text before anything reaches the clipboard.
  DecodedImage image = TRY(decode_png(png));
  std::string bmp = bmp_file(clipboard_dib(image));
  return desktop.set_clipboard_image(std::string(png), std::move(bmp));
}

}  // namespace zembra
