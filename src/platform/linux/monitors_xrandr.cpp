/*
 * Reads the monitor layout and each active CRTC's display path from the X server through Xlib and
 * RandR. Every query gets its connection from open_display(), which retries briefly, and frees
 * each reply through the unique_ptr deleters. list_monitors reads once. MonitorWatch keeps one
 * connection open and selects RandR change events on it, rereading only when such an event has
 * arrived since the last call. list_display_paths holds the server grabbed while it walks the
 * CRTCs, each one's first output and that output's modes.
 */
#include "platform/monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

namespace zembra::display {

namespace {

// Each query opens its own short connection: callers come from several threads, and a connection used by one
// thread at a time needs no locking.
struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// Five connection attempts in all, 20 ms apart, so a failing open waits at most 4 × 20 = 80 ms.
constexpr int kConnectAttempts = 5;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(20);

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  // Empty when DISPLAY is unset, which tells open_display not to retry.
  return name ? name : "";
}

Result<DisplayPtr> open_display() {
  // A connection made right after another one closed is now and then reset by the server; a short pause
  // and another try gets through.
  DisplayPtr display(XOpenDisplay(nullptr));
  // The first attempt is already made, so this tries at most four more, and none when DISPLAY is
  // unset, since no retry could help.
  for (int attempt = 1; !display && attempt < kConnectAttempts && !display_name().empty(); ++attempt) {
    std::this_thread::sleep_for(kConnectRetryPause);
    display.reset(XOpenDisplay(nullptr));
  }
  if (!display) {
    std::string name = display_name();
    if (name.empty()) return fail("no X display to capture (DISPLAY is not set)");
    return fail(fmt::format("cannot open the X display {}", name));
  }
  return display;
}

// True when RandR is present at version min_major.min_minor or later; e.g. a server at 1.4 fails a
// 1.5 check, and one at 2.0 passes.
bool has_randr(Display* display, int min_major, int min_minor) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  int major = 0;
  int minor = 0;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > min_major || (major == min_major && minor >= min_minor);
}

// Holding the server while the resources are read keeps every output and CRTC id valid between the calls, so
// no request can fail on an id that a hot-plug removed meanwhile (Xlib's default error handler ends the app).
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
  // The flush sends the ungrab at once, since Xlib buffers requests.
  ~ServerGrab() {
    XUngrabServer(display_);
    XFlush(display_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* display_;
};

std::string scaling_mode_of(Display* display, RROutput output, Atom scaling_atom) {
  // None when the server has never interned "scaling mode", so no output can carry the property.
  if (scaling_atom == None) return "";
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  unsigned char* raw = nullptr;
  // Reads one 32-bit unit from offset 0 without deleting the property, which is enough for a
  // single atom.
  if (XRRGetOutputProperty(display, output, scaling_atom, 0, 1, False, False, AnyPropertyType, &actual_type,
                           &actual_format, &items, &bytes_after, &raw) != Success) {
    return "";
  }
  std::unique_ptr<unsigned char, XFreeDeleter> prop(raw);
  // Anything but a 32-bit atom gives an empty mode; Xlib hands format-32 data out as longs, which
  // matches Atom.
  if (!prop || actual_type != XA_ATOM || actual_format != 32 || items < 1) return "";
  Atom value = *reinterpret_cast<const Atom*>(prop.get());
  // The mode is the atom's name, or empty if the name cannot be fetched.
  std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(display, value));
  return name ? std::string(name.get()) : "";
}

std::vector<MonitorRect> read_monitors(Display* display) {
  Window root = DefaultRootWindow(display);
  std::vector<MonitorRect> out;
  if (!has_randr(display, 1, 5)) {
    // Without RandR 1.5 monitors the whole screen is the one monitor.
    int screen = DefaultScreen(display);
    out.push_back({"screen", 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true});
    return out;
  }
  int count = 0;
  // True asks for active monitors only; a failed request leaves the list empty.
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(XRRGetMonitors(display, root, True, &count));
  if (!monitors) return out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    // A monitor without a name atom gets an empty name.
    std::unique_ptr<char, XFreeDeleter> name(m.name != None ? XGetAtomName(display, m.name) : nullptr);
    out.push_back({name ? std::string(name.get()) : "", m.x, m.y, m.width, m.height, m.primary != 0});
  }
  return out;
}

}  // namespace

Result<std::vector<MonitorRect>> list_monitors() {
  // The connection closes when display goes out of scope, after the read.
  DisplayPtr display = TRY(open_display());
  return read_monitors(display.get());
}

// Holds one connection across calls, the offset of RandR's event numbers on it, and the last
// monitors read.
struct MonitorWatch::State {
  DisplayPtr display;
  int event_base = 0;
  std::vector<MonitorRect> monitors;
};

MonitorWatch::MonitorWatch() : state_(std::make_unique<State>()) {}
MonitorWatch::~MonitorWatch() = default;

Result<std::vector<MonitorRect>> MonitorWatch::current() {
  State& s = *state_;
  // The first call connects; a failed connect leaves display null, so the next call tries again.
  // Without RandR no events are selected, so later calls keep returning the first reading.
  if (!s.display) {
    s.display = TRY(open_display());
    int error_base = 0;
    if (XRRQueryExtension(s.display.get(), &s.event_base, &error_base)) {
      XRRSelectInput(s.display.get(), DefaultRootWindow(s.display.get()),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    s.monitors = read_monitors(s.display.get());
    return s.monitors;
  }
  bool changed = false;
  // Drains the queued events without blocking, so several changes since the last call lead to one
  // reread.
  while (XPending(s.display.get()) > 0) {
    XEvent event;
    XNextEvent(s.display.get(), &event);
    // Lets Xlib update its cached screen size, which the fallback in read_monitors reads.
    XRRUpdateConfiguration(&event);
    // RandR event numbers start at event_base, and RRNotify carries the CRTC and output changes.
    int kind = event.type - s.event_base;
    changed = changed || kind == RRScreenChangeNotify || kind == RRNotify;
  }
  if (changed) s.monitors = read_monitors(s.display.get());
  return s.monitors;
}

// Any failure gives an empty list rather than an error.
std::vector<DisplayPath> list_display_paths() {
  auto display = open_display();
  if (!display) return {};
  Display* d = display->get();
  // Reading the current screen resources needs RandR 1.3.
  if (!has_randr(d, 1, 3)) return {};
  // True only looks the atom up and never creates it.
  Atom scaling_atom = XInternAtom(d, "scaling mode", True);

  // Declared after display, so it is destroyed first and the ungrab goes out while the connection
  // is still open.
  ServerGrab grab(d);
  std::unique_ptr<XRRScreenResources, ResourcesFree> res(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
  if (!res) return {};
  std::unordered_map<RRMode, ModeSize> mode_sizes;
  // Maps mode ids to their sizes, so each output's mode list can be turned into sizes.
  for (int i = 0; i < res->nmode; ++i) mode_sizes[res->modes[i].id] = {res->modes[i].width, res->modes[i].height};

  std::vector<DisplayPath> paths;
  for (int i = 0; i < res->ncrtc; ++i) {
    std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(d, res.get(), res->crtcs[i]));
    // A CRTC without a mode is off, and one without outputs drives nothing; both are skipped.
    if (!crtc || crtc->mode == None || crtc->noutput < 1) continue;
    DisplayPath path;
    path.desktop_width = crtc->width;
    path.desktop_height = crtc->height;
    // When a CRTC drives several outputs, only the first one's modes and scaling are read.
    RROutput output = crtc->outputs[0];
    std::unique_ptr<XRROutputInfo, OutputFree> info(XRRGetOutputInfo(d, res.get(), output));
    if (info) {
      for (int m = 0; m < info->nmode; ++m) {
        auto found = mode_sizes.find(info->modes[m]);
        // Mode ids missing from the screen resources are skipped.
        if (found != mode_sizes.end()) path.modes.push_back(found->second);
      }
    }
    path.scaling_mode = scaling_mode_of(d, output, scaling_atom);
    // Turned when the CRTC is rotated by 90 or 270 degrees, whatever reflection bits are also set.
    path.turned = (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace zembra::display
