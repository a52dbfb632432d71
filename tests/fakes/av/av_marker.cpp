// A moving picture that flashes white at the instant a beep plays: the yardstick of the recording's sync.
//
// It covers the X screen with a window of moving bars and plays a continuous stream through the sound server
// (at low latency), silent but for a 1 kHz beep every period. Each beep's first sample is written into the
// stream at a known position; once written, the stream's latency tells when that sample will be played, and
// the window turns white at that moment for the flash's length. For each flash it prints "flash DUE DRAWN":
// when the beep plays and when the X server had drawn the flash, in seconds of the monotonic clock. Before the
// first flash it prints "sound DUE": when the stream's first sample played, placed by the first beep the same
// way. Runs until killed, or for --seconds.
//
// Usage: av_marker [--period-ms 500] [--flash-ms 100] [--latency-ms 20] [--size WxH] [--seconds N]
// With --size the window covers only that much of the screen's top left corner.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kBlockFrames = 240;  // 5 ms
constexpr double kBeepHz = 1000.0;

struct Options {
  int period_ms = 500;
  int flash_ms = 100;
  int latency_ms = 20;  // the stream's buffer
  int width = 0;        // 0: the whole screen
  int height = 0;
  double seconds = 0;  // 0: until killed
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--period-ms") o.period_ms = std::max(100, std::atoi(argv[i + 1]));
    else if (arg == "--flash-ms") o.flash_ms = std::max(10, std::atoi(argv[i + 1]));
    else if (arg == "--seconds") o.seconds = std::atof(argv[i + 1]);
    else if (arg == "--latency-ms") o.latency_ms = std::max(5, std::atoi(argv[i + 1]));
    else if (arg == "--size") std::sscanf(argv[i + 1], "%dx%d", &o.width, &o.height);
  }
  return o;
}

// The instants the flashes start, as the sound side learns them.
struct Flashes {
  std::mutex mutex;
  std::deque<Clock::time_point> due;
  void add(Clock::time_point t) {
    std::lock_guard guard(mutex);
    due.push_back(t);
  }
  std::optional<Clock::time_point> next() {
    std::lock_guard guard(mutex);
    if (due.empty()) return std::nullopt;
    return due.front();
  }
  void pop() {
    std::lock_guard guard(mutex);
    if (!due.empty()) due.pop_front();
  }
};

// Writes the stream block by block; after the block that holds a beep's first sample, works out when that
// sample plays.
void play(pa_simple* stream, const Options& o, Flashes& flashes, const std::atomic<bool>& stop) {
  const long period = static_cast<long>(o.period_ms) * kRate / 1000;
  const long beep_length = static_cast<long>(o.flash_ms) * kRate / 1000;
  long written = 0;  // frames
  std::vector<float> block(2 * kBlockFrames);
  // The first beep comes after half a second, when the stream and the recorder have settled.
  const long first_beep = kRate / 2;
  while (!stop.load()) {
    std::optional<long> beep_start;
    for (int i = 0; i < kBlockFrames; ++i) {
      long frame = written + i;
      long into = frame - first_beep;
      float v = 0.0f;
      if (into >= 0 && into % period < beep_length) {
        long within = into % period;
        if (within == 0) beep_start = frame;
        v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * kBeepHz * within / kRate));
      }
      block[2 * i] = block[2 * i + 1] = v;
    }
    int error = 0;
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "av_marker: write: %s\n", pa_strerror(error));
      return;
    }
    written += kBlockFrames;
    if (beep_start) {
      auto now = Clock::now();
      pa_usec_t latency = pa_simple_get_latency(stream, &error);
      // The newest written frame plays after the latency; the beep's first frame that many frames earlier.
      double until = static_cast<double>(latency) / 1e6 - static_cast<double>(written - *beep_start) / kRate;
      auto due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(until));
      flashes.add(due);
      if (*beep_start == first_beep) {
        double first = std::chrono::duration<double>(due.time_since_epoch()).count() -
                       static_cast<double>(first_beep) / kRate;
        std::printf("sound %.6f\n", first);
        std::fflush(stdout);
      }
    }
  }
}

struct Canvas {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
};

bool open_screen(Canvas& s, const Options& o) {
  s.display = XOpenDisplay(nullptr);
  if (!s.display) return false;
  int screen = DefaultScreen(s.display);
  s.width = o.width > 0 ? o.width : DisplayWidth(s.display, screen);
  s.height = o.height > 0 ? o.height : DisplayHeight(s.display, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(s.display, screen);
  s.window = XCreateWindow(s.display, RootWindow(s.display, screen), 0, 0, static_cast<unsigned>(s.width),
                           static_cast<unsigned>(s.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attrs);
  s.gc = XCreateGC(s.display, s.window, 0, nullptr);
  XMapRaised(s.display, s.window);
  XSync(s.display, False);
  return true;
}

// Dark bars that move every frame, so the encoder has a picture to work on between the flashes.
void draw_frame(Canvas& s, long n, bool flash) {
  if (flash) {
    XSetForeground(s.display, s.gc, 0xFFFFFF);
    XFillRectangle(s.display, s.window, s.gc, 0, 0, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height));
  } else {
    XSetForeground(s.display, s.gc, 0x101010);
    XFillRectangle(s.display, s.window, s.gc, 0, 0, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height));
    const int bars = 8;
    for (int b = 0; b < bars; ++b) {
      unsigned long colour = 0x200000ul * static_cast<unsigned long>(b + 1) + 0x000830ul * static_cast<unsigned long>(bars - b);
      XSetForeground(s.display, s.gc, colour & 0x7F7F7F);
      int w = s.width / (2 * bars);
      int x = static_cast<int>((n * (3 + b) + b * s.width / bars) % s.width);
      XFillRectangle(s.display, s.window, s.gc, x, 0, static_cast<unsigned>(w), static_cast<unsigned>(s.height));
    }
  }
  XSync(s.display, False);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Canvas screen;
  if (!open_screen(screen, o)) {
    std::fprintf(stderr, "av_marker: cannot open the X display\n");
    return 1;
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(kRate * 2 * sizeof(float) * static_cast<std::size_t>(o.latency_ms) / 1000);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "av_marker", PA_STREAM_PLAYBACK, nullptr, "marker", &spec, nullptr, &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "av_marker: cannot play: %s\n", pa_strerror(error));
    return 1;
  }

  Flashes flashes;
  std::atomic<bool> stop{false};
  std::thread sound([&] { play(stream, o, flashes, stop); });

  const auto start = Clock::now();
  const auto frame = 16667us;
  const auto flash_length = std::chrono::milliseconds(o.flash_ms);
  std::optional<Clock::time_point> flash_until;
  auto next_frame = start;
  for (long n = 0;; ++n) {
    auto now = Clock::now();
    if (o.seconds > 0 && now - start > std::chrono::duration<double>(o.seconds)) break;
    // Sleep until the next frame or the next flash, whichever comes first.
    auto wake = next_frame;
    if (auto due = flashes.next(); due && *due < wake) wake = *due;
    std::this_thread::sleep_until(wake);
    now = Clock::now();
    std::optional<Clock::time_point> flash_due;
    if (auto due = flashes.next(); due && now >= *due) {
      flashes.pop();
      flash_until = now + flash_length;
      flash_due = *due;
    }
    bool flashing = flash_until && now < *flash_until;
    draw_frame(screen, n, flashing);
    if (flash_due) {
      // When the beep plays and when the X server had drawn the flash (a busy server draws late): a reader of
      // the recording can take out the marker's own lateness.
      auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
      std::printf("flash %.6f %.6f\n", seconds(*flash_due), seconds(Clock::now()));
      std::fflush(stdout);
    }
    if (now >= next_frame) next_frame += frame;
  }
  stop.store(true);
  sound.join();
  pa_simple_free(stream);
  XCloseDisplay(screen.display);
  return 0;
}
