// A benchmark's private desktop (Xvfb and openbox), and finding the program's windows on it by their titles.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_display.h"

namespace zembra::bench {

inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct PrivateDesktop {
  proc::Child xvfb;
  std::optional<proc::Child> window_manager;
  Display* display = nullptr;  // the driver's own connection, X errors ignored
};

inline std::optional<PrivateDesktop> start_private_desktop(int width, int height, const std::string& openbox_config) {
  auto xvfb = start_private_display(width, height);
  if (!xvfb) return std::nullopt;
  PrivateDesktop desktop{std::move(*xvfb), {}, nullptr};
  if (auto wm = proc::spawn({.program = "openbox", .args = {"--config-file", openbox_config}})) {
    desktop.window_manager = std::move(*wm);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  desktop.display = XOpenDisplay(nullptr);
  if (!desktop.display) {
    std::fprintf(stderr, "cannot open the private display\n");
    return std::nullopt;
  }
  XSetErrorHandler(ignore_x_errors);
  return desktop;
}

inline std::string window_name(Display* d, Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return "";
  std::string out = name;
  XFree(name);
  return out;
}

// The viewable window of that title (window managers put each client in a frame of their own).
inline std::optional<Window> shown_window(Display* d, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::vector<Window> candidates(children, children + count);
  if (children) XFree(children);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Window w = candidates[i];
    if (window_name(d, w) == title) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
      continue;
    }
    Window* inner = nullptr;
    unsigned inner_count = 0;
    if (XQueryTree(d, w, &root_return, &parent, &inner, &inner_count) && inner) {
      candidates.insert(candidates.end(), inner, inner + inner_count);
      XFree(inner);
    }
  }
  return std::nullopt;
}

}  // namespace zembra::bench
