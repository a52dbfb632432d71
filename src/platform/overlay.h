// What the overlay toast needs of the desktop: where the user is looking (the work area of the monitor in front
// and its scale), text drawn into a picture, and a window over everything that never takes the focus or a
// click. On Linux: X11 through XCB (an override-redirect window with an empty input shape), Pango and Cairo.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra::overlay_window {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct ToastScreen {
  Rect work_area;    // of the monitor that shows the active window (else the primary monitor)
  float dpi = 96.0f;  // the desktop's font resolution (Xft.dpi), 96 when it sets none
};

// Fails when the display cannot be opened.
Result<ToastScreen> toast_screen();

// The Xft.dpi value of an X resource text ("Xft.dpi:\t144\n..."); none when it has none or it is not positive.
std::optional<float> xft_dpi(std::string_view resources);
// The part of `area` inside `monitor`; the monitor itself when they do not meet.
Rect work_area_on(const Rect& monitor, const Rect& area);

// A 32-bit picture, rows top-down, each pixel the bytes blue, green, red, alpha.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct Font {
  int pixel_size = 0;  // character height
  int weight = 400;
};

// The width of one line of text in pixels.
int text_width(std::string_view text, const Font& font);
// Draws one line of text with its top at `top` between `left` and `right`, cut with an ellipsis when it does
// not fit. The alpha bytes are undefined afterwards.
void draw_text(Canvas& canvas, std::string_view text, const Font& font, Rgb colour, int left, int top, int right);

// A toast on the screen. Only the whole picture's opacity changes once it is shown.
class ToastWindow {
 public:
  virtual ~ToastWindow() = default;
  // Shows the picture at `opacity` (0..255); also handles what the server sent meanwhile.
  virtual void show_at(std::uint8_t opacity) = 0;
};

// Places the premultiplied picture at (x, y) above every window, click-through and never focused. Where no
// compositor runs, the picture is shown opaque (its transparent corners black) rather than not at all. The window
// is painted from the moment it appears: the picture itself without a compositor, fully faded (opacity 0) with
// one until `show_at` says otherwise.
Result<std::unique_ptr<ToastWindow>> open_toast_window(int x, int y, Canvas picture);

// The picture faded to `opacity`: every premultiplied byte scaled by opacity / 255.
void fade_picture(const Canvas& picture, std::uint8_t opacity, std::vector<std::uint8_t>& out);

}  // namespace zembra::overlay_window
