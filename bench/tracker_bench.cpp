// What one cycle of the game tracker costs: reading the window in front from the X server, naming its process
// from /proc (a Wine game: argv[0], the prefix's drive link, the executable's version resource) and updating
// the records. A private Xvfb with openbox holds 40 test windows; a fake /proc holds 300 processes, among
// them the 40 window owners. See README.md.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/spawn.h"
#include "fakes/fake_proc.h"
#include "fakes/pe_image.h"
#include "games/detect_game.h"
#include "games/game_tracker.h"
#include "platform/foreground.h"
#include "private_display.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used as given: the number of test windows, and also the number of fake processes (the first
// ones) written up as their Wine owners.
constexpr int kWindows = 40;
constexpr int kProcesses = 300;
// A share of one core, in percent: at one cycle every 1.5 s, 0.2 % allows 3 ms of CPU per cycle.
constexpr double kGoalPercent = 0.2;

// User and system time of every thread of this process.
double cpu_seconds_self() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_seconds_of(pid_t pid) {
  auto stat = files::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // The last ')' is searched for because the command name in parentheses may itself hold ')' or
  // spaces; the fields after it are fixed.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // After ")": state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(stat->c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks come out as 2.5 s; an
  // unreadable or odd stat file gives 0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

fs::path fake_window_program() {
  // The variable's path is used as it stands, unchecked.
  if (const char* given = std::getenv("ZEMBRA_FAKE_WINDOW")) return given;
  // build/<dir>/bench/tracker_bench -> build/<dir>/tests/games/fake_window
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "games" / "fake_window";
}

// Keeps the display server, window manager and test windows together: the windows' pids become the
// Wine entries of the fake /proc, and the server's pid is read for its share of the CPU.
struct Desktop {
  proc::Child xvfb;
  proc::Child window_manager;
  std::vector<proc::Child> windows;
};

// Any program that fails to start ends the setup with nullopt; the fixed sleeps give openbox, then
// the 40 windows, time to come up, as nothing here waits for them to be mapped.
std::optional<Desktop> open_desktop(const fs::path& window_program) {
  Desktop desktop;
  auto xvfb = bench::start_private_display(1920, 1080);
  if (!xvfb) return std::nullopt;
  desktop.xvfb = std::move(*xvfb);
  auto wm = proc::spawn({.program = "openbox"});
  if (!wm) {
    std::fprintf(stderr, "cannot start openbox: %s\n", wm.error().c_str());
    return std::nullopt;
  }
  desktop.window_manager = std::move(*wm);
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < kWindows; ++i) {
    auto window = proc::spawn({.program = window_program,
                               .args = {"--title", fmt::format("Game {} - Chapter {}", i, i % 7), "--size", "800x600"}});
    if (!window) {
      std::fprintf(stderr, "cannot start the test window %s: %s\n", window_program.c_str(), window.error().c_str());
      return std::nullopt;
    }
    desktop.windows.push_back(std::move(*window));
  }
  std::this_thread::sleep_for(2s);
  return desktop;
}

// 300 processes: the 40 window owners as Wine games (loader, Windows argv[0], a prefix, a PE with a
// description), the rest ordinary programs.
void fill_fake_proc(const fs::path& root, const fs::path& prefix, const Desktop& desktop) {
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(prefix / "drive_c");
  // The c: drive link a Wine prefix holds, so the Windows argv[0] "C:\Games\..." can be followed
  // to a file under drive_c.
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  std::uint32_t other = 100000;
  for (int i = 0; i < kProcesses; ++i) {
    testing::FakeProcess p;
    if (i < kWindows) {
      // For i = 5 this gives "Games\Game5\Game5-Win64-Shipping.exe"; the PE with description "Game
      // 5" is written at that same place under drive_c.
      auto game = fmt::format("Games\\Game{0}\\Game{0}-Win64-Shipping.exe", i);
      std::string description = fmt::format("Game {}", i);
      testing::write_pe(prefix / "drive_c" / "Games" / fmt::format("Game{}", i) /
                            fmt::format("Game{}-Win64-Shipping.exe", i),
                        testing::pe_with_description(std::u16string(description.begin(), description.end())));
      // The entry takes the real pid of the i-th window's owner, so the window in front maps onto
      // it.
      p = {.pid = static_cast<std::uint32_t>(desktop.windows[static_cast<std::size_t>(i)].pid()),
           .exe = "/usr/lib/wine/wine64-preloader",
           .argv = {"C:\\" + game},
           .env = {"HOME=/home/u", "WINEPREFIX=" + prefix.string(), "LANG=C.UTF-8"},
           .comm = "Game.exe"};
    } else {
      // The other 260 entries get pids 100001 to 100260.
      p = {.pid = ++other, .exe = fmt::format("/usr/bin/tool{}", i), .argv = {fmt::format("tool{}", i)}};
    }
    testing::add_fake_process(root, p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A count given first on the command line replaces the 2000 cycles.
  int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path work = fs::temp_directory_path() / fmt::format("zembra-tracker-bench-{}", ::getpid());
  auto desktop = open_desktop(fake_window_program());
  if (!desktop) return 1;
  fill_fake_proc(work / "proc", work / "pfx", *desktop);
  // The detection reads the fake /proc under the work folder, not the real one.
  DetectSources sources{{work / "proc"}, static_cast<std::uint32_t>(::getpid())};

  // One tracker cycle: name the window in front, then record the sighting with the current time.
  auto tick = [&] {
    auto app = detect_game(foreground::active_window(), sources);
    record_sighting(app, std::chrono::steady_clock::now());
    return app;
  };
  // This cycle is left out of the timing; it shows what is in front and stops a run that detects
  // nothing.
  auto first = tick();
  if (!first) {
    std::fprintf(stderr, "nothing was detected in front\n");
    return 1;
  }
  std::printf("in front: %s (%s), game: %s\n", first->name.c_str(), first->exe_path.c_str(),
              first->is_game ? "yes" : "no");

  double cpu_before = cpu_seconds_self();
  // The X server's CPU is read apart from this process's, since its work answering the queries
  // does not show in cpu_seconds_self.
  double server_before = cpu_seconds_of(desktop->xvfb.pid());
  auto wall_before = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) tick();
  double cpu = cpu_seconds_self() - cpu_before;
  double server = cpu_seconds_of(desktop->xvfb.pid()) - server_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

  // For example 2.4 s of CPU over 2000 cycles is 1.2 ms a cycle, 0.08 % of one core at one cycle
  // per 1.5 s.
  double per_tick_ms = cpu / ticks * 1e3;
  double percent = per_tick_ms / 1500.0 * 100.0;
  std::printf("tracker cycle: %.3f ms CPU (%.3f ms wall) per cycle over %d cycles\n", per_tick_ms,
              wall / ticks * 1e3, ticks);
  std::printf("at one cycle per 1.5 s: %.4f %% of one core (goal below %.1f %%): %s\n", percent, kGoalPercent,
              percent < kGoalPercent ? "met" : "NOT met");
  std::printf("the X server's share, for context: %.3f ms CPU per cycle\n", server / ticks * 1e3);

  // What the playtime thread adds every 30 s: the liveness check of 40 tracked game processes.
  game_processes().with_locked([&](auto& tracked) {
    for (const auto& w : desktop->windows) {
      auto pid = static_cast<std::uint32_t>(w.pid());
      // insert_or_assign keeps one entry per pid; the image path comes from the fake /proc and is
      // empty where it cannot be read.
      tracked.insert_or_assign(pid, GameProcess{"Game", processes::image_path(pid, sources.proc).value_or("")});
    }
  });
  cpu_before = cpu_seconds_self();
  constexpr int kChecks = 200;
  // Only the cost is wanted, so the result is dropped.
  for (int i = 0; i < kChecks; ++i) (void)running_games(sources.proc);
  std::printf("running_games with %zu tracked processes: %.3f ms CPU per call (once per 30 s)\n",
              game_processes().copy().size(), (cpu_seconds_self() - cpu_before) / kChecks * 1e3);
  std::error_code ec;
  // The error code lets a failed removal pass without ending the run.
  fs::remove_all(work, ec);
  return 0;
}
