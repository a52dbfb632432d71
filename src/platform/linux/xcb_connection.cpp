/*
 * Opens an XCB connection to the server named by DISPLAY and returns it with the screen the server
 * reports as default, stepping the setup's screen list forward to that index.
 */
#include "platform/linux/xcb_connection.h"

namespace zembra::display {

Result<XcbScreen> connect_screen() {
  int screen_number = 0;
  XcbConnectionPtr connection(xcb_connect(nullptr, &screen_number));
  if (!connection || xcb_connection_has_error(connection.get())) return fail("cannot open the X display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X display has no such screen");
  return XcbScreen{std::move(connection), it.data};
}

}  // namespace zembra::display
