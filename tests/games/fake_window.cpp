// A small X11 window for the live detection tests, set up the way toolkits do it: a title in _NET_WM_NAME and
// WM_NAME, its pid in _NET_WM_PID with WM_CLIENT_MACHINE (unless --no-pid: then only the X server knows the
// owner), optionally full screen before it is mapped. It stays until it is killed.
//
//   fake_window [--title TEXT] [--size WxH] [--fullscreen] [--no-pid]
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                      nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                      text.data());
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  std::uint16_t width = 400, height = 300;
  bool fullscreen = false;
  bool declare_pid = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2) return 2;
      width = static_cast<std::uint16_t>(w);
      height = static_cast<std::uint16_t>(h);
    } else if (arg == "--fullscreen") {
      fullscreen = true;
    } else if (arg == "--no-pid") {
      declare_pid = false;
    } else {
      std::fprintf(stderr, "usage: fake_window [--title TEXT] [--size WxH] [--fullscreen] [--no-pid]\n");
      return 2;
    }
  }

  // A new connection to Xvfb is now and then refused while another one closes; a short pause gets through.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  for (int attempt = 1; xcb_connection_has_error(c) && attempt < 20; ++attempt) {
    xcb_disconnect(c);
    ::usleep(50'000);
    c = xcb_connect(nullptr, nullptr);
  }
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "fake_window: cannot connect to the X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  if (!title.empty()) {
    set_text(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), title);
    set_text(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
  }
  if (declare_pid) {
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    set_text(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, host);
  }
  const char wm_class[] = "fake_window\0FakeWindow";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
  if (fullscreen) {
    xcb_atom_t state = atom(c, "_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
  }
  xcb_map_window(c, w);
  xcb_flush(c);
  // Once mapped it asks the window manager for the focus, as a pager would (source 2), and asks again every
  // 300 ms until it first has it: a manager that is still starting up lets such a request pass unanswered.
  xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  auto ask_for_focus = [&] {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = active;
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
  };
  bool mapped = false;
  bool had_focus = false;
  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  while (!xcb_connection_has_error(c)) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAP_NOTIFY) mapped = true;
      if (type == XCB_FOCUS_IN) had_focus = true;
      std::free(event);
    }
    if (mapped && !had_focus) ask_for_focus();
    ::poll(&fd, 1, 300);
  }
  xcb_disconnect(c);
  return 0;
}
