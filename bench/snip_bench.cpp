// Area screenshot: from the screenshot-area key to the "snip" window showing the frozen picture, at 1920x1080.
// The real program (release build) runs on a private Xvfb with openbox; a moving picture fills the screen, so
// the window counts as shown only once it draws the frame that was on screen when the key went down, under its
// veil (a window that is mapped but not yet drawn would still show a later frame). See README.md.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/spawn.h"
#include "measure.h"
#include "private_display.h"
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zembra;

struct Options {
  int width = 1920;
  int height = 1080;
  int runs = 10;
  bool main_window = false;  // the main window open (minimized) while the key is pressed
  fs::path program = ZEMBRA_BINARY;
};

constexpr double kGoalMs = 250;
constexpr double kFirstGoalMs = 600;
constexpr auto kFramePeriod = 50ms;
// A user's next area screenshot comes seconds later at the soonest; meanwhile the program prepares the window.
constexpr auto kBetweenRuns = 1s;
// The grab is taken within this many frames of the key press.
constexpr unsigned long kGrabFrames = 2;

// Frame k of the moving picture is one solid colour no other frame has (within the first 2^24 frames).
unsigned long frame_colour(unsigned long k) { return (k * 2654435761ul + 0x404040) & 0xffffff; }

// The window shows the frozen picture under its veil (black at 45 % opacity): each channel at 55 %, give or
// take the rounding of the blend.
bool shows_veiled(unsigned long seen, unsigned long colour) {
  for (int shift : {0, 8, 16}) {
    const double expected = static_cast<double>((colour >> shift) & 0xff) * 0.55;
    if (std::abs(static_cast<double>((seen >> shift) & 0xff) - expected) > 2.0) return false;
  }
  return true;
}



// A home of its own for the program, with settings that keep it quiet and its window closed.
fs::path make_home() {
  fs::path root = fs::temp_directory_path() / fmt::format("zembra-snip-bench-{}", ::getpid());
  fs::remove_all(root);
  for (const char* dir : {"home/.config/app.zembra.desktop", "home/.local/share", "home/.cache", "run"}) {
    fs::create_directories(root / dir);
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  std::ofstream(root / "home/.config/app.zembra.desktop/settings.json")
      << R"({"auto_start":false,"launch_on_startup":false,"last_version":"0.9.2","save_popup":false})";
  return root;
}

std::optional<Window> shown_snip_window(Display* d) { return bench::shown_window(d, "Zembra! screenshot"); }

// The colour the screen shows at one point.
unsigned long colour_at(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0ul;
  unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// The moving picture is the root window's background: below every window, whatever the window manager stacks.
struct Picture {
  Display* d;
  int width, height;
  unsigned long frame = 0;

  void next() {
    Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, frame_colour(++frame));
    XClearWindow(d, root);
    XSync(d, False);
  }
};

// One key press: the time until the window shows the frame of that moment, or none. The picture changes every
// 50 ms until the window is there; the grab is taken within the next frames, while a window that is mapped but
// not drawn yet still shows the last frame drawn before it.
struct Press {
  std::optional<double> frozen_ms;  // the frozen picture on screen
  std::optional<double> page_ms;    // the page's window shown: the area can be dragged out
};

Press measure_once(Display* d, Picture& picture, KeyCode print, KeyCode escape, bool& window_seen) {
  picture.next();
  const unsigned long first = picture.frame;
  const auto pressed = Clock::now();
  XTestFakeKeyEvent(d, print, True, 0);
  XTestFakeKeyEvent(d, print, False, 0);
  XSync(d, False);

  Press press;
  auto next_frame = pressed + kFramePeriod;
  const auto give_up = pressed + 10s;
  while (Clock::now() < give_up) {
    // The program covers the screen with the frozen picture itself while the window's page loads: whichever
    // of the two shows it first counts.
    window_seen = window_seen || shown_snip_window(d);
    const unsigned long seen = colour_at(d, picture.width / 2, picture.height / 2);
    bool frozen = false;
    for (unsigned long k = first; k <= first + kGrabFrames; ++k) {
      bool leftover = k == picture.frame && picture.frame > first + kGrabFrames;
      if (shows_veiled(seen, frame_colour(k)) && !leftover) frozen = true;
    }
    if (frozen) {
      press.frozen_ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
      break;
    }
    if (!window_seen && Clock::now() >= next_frame) {
      picture.next();
      next_frame += kFramePeriod;
    }
    std::this_thread::sleep_for(1ms);
  }
  while (!shown_snip_window(d) && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  if (shown_snip_window(d)) {
    window_seen = true;
    press.page_ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
  }
  // Escape closes the window (once its page has the focus); wait until it is gone.
  const auto closing = Clock::now();
  auto next_escape = closing + 100ms;
  while (shown_snip_window(d) && Clock::now() - closing < 10s) {
    if (Clock::now() >= next_escape) {
      XTestFakeKeyEvent(d, escape, True, 0);
      XTestFakeKeyEvent(d, escape, False, 0);
      XSync(d, False);
      next_escape += 1s;
    }
    std::this_thread::sleep_for(5ms);
  }
  return press;
}

int run(const Options& o) {
  auto desktop = bench::start_private_desktop(o.width, o.height, ZEMBRA_OPENBOX_CONFIG);
  if (!desktop) return 1;
  Display* d = desktop->display;
  Picture picture{d, o.width, o.height};
  picture.next();

  fs::path home = make_home();
  std::vector<std::string> env = {"HOME=" + (home / "home").string(),
                                  "XDG_CONFIG_HOME=" + (home / "home/.config").string(),
                                  "XDG_DATA_HOME=" + (home / "home/.local/share").string(),
                                  "XDG_CACHE_HOME=" + (home / "home/.cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(), "NO_AT_BRIDGE=1"};
  std::vector<std::string> args = {"--", o.program.string()};
  if (!o.main_window) args.push_back("--minimized");
  // ZEMBRA_BENCH_DETAIL=1 shows what the program prints.
  const auto output = std::getenv("ZEMBRA_BENCH_DETAIL") ? proc::Stdio::Inherit : proc::Stdio::Null;
  auto app = proc::spawn({.program = "dbus-run-session", .args = args, .stdout_mode = output, .stderr_mode = output,
                          .extra_env = env});
  if (!app) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.program.c_str(), app.error().c_str());
    return 1;
  }
  // The app is ready once it has grabbed its keys; the first key press also warms it up and is not counted.
  std::this_thread::sleep_for(3s);
  if (o.main_window) {
    // Minimized, the window keeps its page (and its web process) but leaves the moving picture in view.
    auto main = bench::shown_window(d, "Zembra!");
    if (!main) {
      std::fprintf(stderr, "the main window did not open\n");
      return 1;
    }
    XIconifyWindow(d, *main, DefaultScreen(d));
    XSync(d, False);
    std::this_thread::sleep_for(500ms);
  }
  KeyCode print = XKeysymToKeycode(d, XK_Print);
  KeyCode escape = XKeysymToKeycode(d, XK_Escape);
  bool window_seen = false;
  const auto load_start = bench::load_average();
  const Press first = measure_once(d, picture, print, escape, window_seen);
  std::this_thread::sleep_for(kBetweenRuns);

  std::vector<double> times;
  std::vector<double> page_times;
  for (int i = 0; i < o.runs; ++i) {
    window_seen = false;
    auto press = measure_once(d, picture, print, escape, window_seen);
    if (press.page_ms) page_times.push_back(*press.page_ms);
    if (!press.frozen_ms) {
      std::fprintf(stderr, "run %d: %s within 10 s\n", i + 1,
                   window_seen ? "the window did not show the frozen picture" : "no window");
      continue;
    }
    times.push_back(*press.frozen_ms);
    std::this_thread::sleep_for(kBetweenRuns);
  }
  app->signal(SIGTERM);
  app->wait_for(5s);
  XCloseDisplay(d);
  fs::remove_all(home);
  if (times.empty()) return 1;

  std::sort(times.begin(), times.end());
  std::sort(page_times.begin(), page_times.end());
  const double median = times[times.size() / 2];
  std::printf("area screenshot at %dx%d, %zu runs, main window %s; load average %s at the start, %s at the end\n",
              o.width, o.height, times.size(), o.main_window ? "open (minimized)" : "closed", load_start.c_str(),
              bench::load_average().c_str());
  std::printf("  key to the frozen picture: min %.0f ms, median %.0f ms, max %.0f ms; goal under %.0f ms: %s\n",
              times.front(), median, times.back(), kGoalMs, times.back() < kGoalMs ? "met" : "not met (max)");
  if (!page_times.empty()) {
    std::printf("  key to the page's window shown (the area can be dragged): min %.0f ms, median %.0f ms, max %.0f ms\n",
                page_times.front(), page_times[page_times.size() / 2], page_times.back());
  }
  if (first.frozen_ms) {
    std::printf("  the first press since the program started: frozen picture after %.0f ms (goal under %.0f ms: %s)",
                *first.frozen_ms, kFirstGoalMs, *first.frozen_ms < kFirstGoalMs ? "met" : "not met");
    if (first.page_ms) std::printf(", page's window after %.0f ms", *first.page_ms);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--main-window") o.main_window = true;
    else if (i + 1 == argc) break;
    else if (flag == "--runs") o.runs = std::atoi(argv[++i]);
    else if (flag == "--program") o.program = argv[++i];
    else if (flag == "--size") std::sscanf(argv[++i], "%dx%d", &o.width, &o.height);
  }
  return run(o);
}
