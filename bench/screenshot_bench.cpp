// How long a full-screen screenshot takes from the request to the PNG file in place, against FFmpeg grabbing one
// frame of the same screen into a PNG file by itself. A private Xvfb of the measured size shows a moving test
// picture; the two are taken in turn, so both see the same load. See README.md.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/private_display.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "core/log.h"
#include "fakes/desktop_fake.h"
#include "games/game_tracker.h"
#include "platform/folders.h"
#include "screen/screenshot.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the caller's order alone; an even count averages
// the two middle values, e.g. {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives (2 + 3) / 2 = 2.5. The
// loop below keeps at least one sample, so n is never zero here.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Elapsed steady-clock time as fractional milliseconds, so sub-millisecond differences survive
// into the medians.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The bare grab: FFmpeg's x11grab straight into a PNG file, nothing else.
bool bare_grab(const std::string& display, int width, int height, const fs::path& out) {
  // "+0,0" grabs from the top-left corner at the full screen size, "-y" lets each round overwrite
  // bare.png, and one frame ends the run; a hang is cut off after 60 s.
  auto run = proc::run({.program = "ffmpeg",
                        .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                 fmt::format("{}x{}", width, height), "-i", display + "+0,0", "-frames:v", "1",
                                 out.string()}},
                       60s);
  // Fails both when the process could not be run at all and when FFmpeg exits with an error.
  return run && run->status.success();
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1920;
  int height = 1080;
  int rounds = 15;
  // Options come in name/value pairs; a lone trailing argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    // A value of zero, a negative value or one that is not a number gives one round.
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--size" && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) continue;
    else {
      std::fprintf(stderr, "usage: screenshot_bench [--size WxH] [--rounds N]\n");
      return 2;
    }
  }

  // The process id keeps two benches running at once from sharing a folder.
  fs::path work = fs::temp_directory_path() / fmt::format("zembra-screenshot-bench-{}", ::getpid());
  fs::create_directories(work);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  init_log(*folders::local_data());

  auto xvfb = bench::start_private_display(width, height);
  if (!xvfb) return 1;
  const std::string display = std::getenv("DISPLAY");
  // ffplay fills the screen from the corner with a 30 fps test picture, so every grab sees a
  // changing full screen; SDL is pinned to X11, with no audio device.
  auto picture = proc::spawn({.program = "ffplay",
                              .args = {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                                       "0", "-x", std::to_string(width), "-y", std::to_string(height), "-f", "lavfi",
                                       "-i", fmt::format("testsrc2=s={}x{}:r=30", width, height)},
                              .extra_env = {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}});
  if (!picture) {
    std::fprintf(stderr, "cannot start ffplay: %s\n", picture.error().c_str());
    return 1;
  }
  // Gives ffplay time to open its window before any grab is timed.
  std::this_thread::sleep_for(1500ms);

  AppState state;
  testing::FakeDesktop desktop;
  App app{state, desktop};
  // Screenshots land under the work folder, so the per-round cleanup and the final removal reach
  // them.
  state.settings.with_locked([&](Settings& s) {
    s.output_dir = work / "clips";
    s.clip_sound = "off";
    s.save_popup = false;
  });
  last_foreground_app().set(std::nullopt);

  std::vector<double> ours;
  std::vector<double> bare;
  // Runs rounds + 1 times: round 0 is a discarded warm-up, so --rounds 15 makes 16 pairs of grabs.
  for (int round = 0; round <= rounds; ++round) {
    auto start = Clock::now();
    bool bare_ok = bare_grab(display, width, height, work / "bare.png");
    double bare_ms = ms_since(start);
    start = Clock::now();
    auto shot = take_screenshot(app);
    double ours_ms = ms_since(start);
    if (!bare_ok || !shot) {
      // If the screenshot succeeded the bare grab is the one that failed; otherwise only the
      // screenshot's error is printed.
      std::fprintf(stderr, "round %d failed: %s\n", round, shot ? "the bare grab failed" : shot.error().c_str());
      return 1;
    }
    if (round == 0) continue;  // warm-up: the first FFmpeg start reads its libraries from disk
    bare.push_back(bare_ms);
    ours.push_back(ours_ms);
    // Empties the screenshot folder so each round writes into the same state and the disk does not
    // fill.
    fs::remove_all(work / "clips" / "Screenshots");
  }

  double ours_median = median(ours);
  double bare_median = median(bare);
  // E.g. 130 ms against 100 ms gives 1.30, which still meets the goal since the test is <=.
  double ratio = ours_median / bare_median;
  std::printf("screen %dx%d, %d rounds (medians)\n", width, height, rounds);
  std::printf("  bare ffmpeg x11grab to PNG:        %7.1f ms\n", bare_median);
  std::printf("  screenshot request to PNG in place: %7.1f ms\n", ours_median);
  std::printf("  ratio %.2f, goal <= 1.30: %s\n", ratio, ratio <= 1.30 ? "met" : "NOT met");
  picture->signal(SIGTERM);
  // The error_code form keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
