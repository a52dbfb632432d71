// One short-lived XCB connection per query, shared by the screen grab and the display outputs. XCB reports a
// failed request in its reply instead of through Xlib's process-wide error handler, which GTK owns.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "common/result.h"

namespace zembra::display {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Replies and other blocks XCB hands over with malloc.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbScreen {
  XcbConnectionPtr connection;
  xcb_screen_t* screen = nullptr;  // owned by the connection
};

// Connects to the display named by DISPLAY; fails when it cannot be opened.
Result<XcbScreen> connect_screen();

}  // namespace zembra::display
