// A window of known pixels on the test display: override-redirect, so no window manager moves or frames it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace zembra::testing {

// Owns its own X connection and one mapped window. All drawing happens in the constructor, so the
// pixels are on screen once it returns, and the destructor removes the window. Call ok() first: a
// failed connection leaves window_ at 0.
class XTestWindow {
 public:
  // `colour(x, y)` gives 0xRRGGBB for each pixel of a width x height window at (x, y).
  XTestWindow(int x, int y, int width, int height, const std::function<std::uint32_t(int, int)>& colour)
      : width_(width), height_(height) {
    // A null display name makes xcb use the DISPLAY environment variable.
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // The single mask bit below is override-redirect, and 1 turns it on.
    std::uint32_t values[] = {1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    // A round trip so the window is mapped before drawing; pixels put into an unmapped window are
    // not kept.
    sync();
    xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, window_, 0, nullptr);
    for (int row = 0; row < height; ++row) {
      std::vector<std::uint32_t> line(static_cast<std::size_t>(width));
      for (int col = 0; col < width; ++col) line[static_cast<std::size_t>(col)] = colour(col, row);
      // One row per request keeps each request small. Each pixel is sent as a 32-bit word, so a
      // row is width × 4 bytes.
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc, static_cast<std::uint16_t>(width), 1, 0,
                    static_cast<std::int16_t>(row), 0, screen->root_depth, static_cast<std::uint32_t>(width * 4),
                    reinterpret_cast<const std::uint8_t*>(line.data()));
    }
    xcb_free_gc(c_, gc);
    // A final round trip so every put has been processed before the constructor returns.
    sync();
  }
  ~XTestWindow() {
    if (window_) xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  bool ok() const { return window_ != 0; }

 private:
  // A get-input-focus reply forces a round trip to the server. The reply's contents are unused and
  // it is freed at once.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  int width_;
  int height_;
};

}  // namespace zembra::testing
