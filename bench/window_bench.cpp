// The main window with a library of 1,000 clips: from the tray's "Open" to the settled first screen in the app's
// own web view, the first time and later, and the app's memory after the window closes against the tray-only
// figure. The real program runs on a private Xvfb with openbox and is driven through its test bridge; the screen
// itself is watched, so every figure is what a user would see. See README.md.
// cpp-httplib comes before Xlib, whose macros (Success, None) would rename its names.
#include <httplib.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/spawn.h"
#include "measure.h"
#include "private_display.h"
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zembra;
using bench::Clock;

struct Options {
  int clips = 1000;
  int opens = 4;  // the first open and the later ones
  int reopen_after_s = 10;  // from a close to the next open (after the first close: the whole memory window)
  fs::path program = ZEMBRA_BINARY;
};

constexpr double kFirstOpenGoalMs = 500;
constexpr double kLaterOpenGoalMs = 250;
constexpr double kMemoryGoalRatio = 1.2;
constexpr auto kMemoryWindow = 30s;
// The screen counts as settled once it has not changed for this long.
constexpr auto kSettle = 1500ms;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}


void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = proc::spawn({.program = "ffmpeg", .args = all});
  if (!child || !child->wait_for(60s) ) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
}

// The thumbnails are one solid colour that nothing else on the page has, so the screen shows when they are in.
constexpr int kThumbR = 255, kThumbG = 0, kThumbB = 255;

// A home of its own with a library of `count` clips (the top folder and ten game folders), each with its
// thumbnail, and settings that keep the program quiet.
fs::path make_home(int count) {
  fs::path root = fs::temp_directory_path() / fmt::format("zembra-window-bench-{}", ::getpid());
  fs::remove_all(root);
  for (const char* dir : {"home/.config/app.zembra.desktop", "home/.local/share", "home/.cache", "run", "clips"}) {
    fs::create_directories(root / dir);
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::path sample = root / "sample.mp4";
  fs::path thumb = root / "thumb.jpg";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast",
              "-movflags", "+faststart", sample.string()});
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c=0x{:02x}{:02x}{:02x}:s=320x180", kThumbR, kThumbG, kThumbB),
              "-frames:v", "1", thumb.string()});
  for (int i = 0; i < count; ++i) {
    fs::path dir = i % 11 == 0 ? root / "clips" : root / "clips" / fmt::format("Game {}", i % 11);
    fs::create_directories(dir / ".thumbs");
    std::string name = fmt::format("Clip 2026-01-{:02} 10-{:02}-{:02} {}", 1 + i % 28, (i / 60) % 60, i % 60, i);
    fs::create_hard_link(sample, dir / (name + ".mp4"));
    fs::create_hard_link(thumb, dir / ".thumbs" / (name + ".jpg"));
  }
  nlohmann::json settings = {{"auto_start", false},       {"launch_on_startup", false}, {"last_version", "0.9.2"},
                             {"save_popup", false},       {"play_sound", false},        {"tray_hint_shown", true},
                             {"output_dir", (root / "clips").string()}};
  std::ofstream(root / "home/.config/app.zembra.desktop/settings.json") << settings.dump();
  return root;
}

// ---- Memory of the app and the processes it started ----

struct Memory {
  long rss_kib = 0;      // the app process
  long pss_kib = 0;      // its share of that: pages it shares with other processes count in part
  long private_kib = 0;  // its anonymous and shared-memory pages: what it holds that no file backs
  long children_kib = 0;  // every process below it (WebKit's), resident
  int web_processes = 0;
};

std::map<std::string, long> status_fields(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in(fmt::format("/proc/{}/stat", pid));
      std::string stat;
      std::getline(in, stat);
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      pid_t parent = 0;
      char state = 0;
      std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent);
      children[parent].push_back(pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

Memory memory_of(pid_t app) {
  Memory m;
  auto own = status_fields(app);
  m.rss_kib = own["VmRSS"];
  m.pss_kib = bench::smaps_rollup_kib("Pss", std::to_string(app));
  m.private_kib = own["RssAnon"] + own["RssShmem"];
  for (pid_t child : descendants(app)) {
    m.children_kib += status_fields(child)["VmRSS"];
    if (process_name(child).starts_with("WebKit")) ++m.web_processes;
  }
  return m;
}

// Where the app's resident memory lies: the biggest mappings by file (anonymous ones as "[anon]").
void print_mappings(pid_t app) {
  std::ifstream in(fmt::format("/proc/{}/smaps", app));
  std::map<std::string, std::pair<long, long>> by_name;  // resident, anonymous
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 && line.find(':') > 17) {
      auto slash = line.find('/');
      auto bracket = line.find('[');
      name = slash != std::string::npos ? line.substr(slash) : bracket != std::string::npos ? line.substr(bracket) : "[anon]";
    } else if (line.starts_with("Rss:")) {
      by_name[name].first += std::atol(line.c_str() + 4);
    } else if (line.starts_with("Anonymous:")) {
      by_name[name].second += std::atol(line.c_str() + 10);
    }
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  for (std::size_t i = 0; i < sorted.size() && i < 15; ++i) {
    std::printf("    %8.1f MB resident, %6.1f MB anonymous  %s\n", sorted[i].second.first / 1024.0,
                sorted[i].second.second / 1024.0, sorted[i].first.c_str());
  }
}

// The program itself, below dbus-run-session (the session's bus is its sibling).
std::optional<pid_t> find_app(pid_t session, const fs::path& program) {
  for (pid_t p : descendants(session)) {
    std::error_code ec;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", p), ec) == fs::canonical(program, ec)) return p;
  }
  return std::nullopt;
}

// ---- The screen ----




struct Look {
  std::uint64_t hash = 0;
  long thumb_pixels = 0;  // pixels in the thumbnails' colour
};

std::optional<Look> look_at(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Look look;
  std::uint64_t hash = 1469598103934665603ull;
  for (int row = 0; row < image->height; ++row) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
    for (int col = 0; col < image->width; ++col) {
      const std::uint32_t p = line[col] & 0xffffff;
      hash = (hash ^ p) * 1099511628211ull;
      const int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
      if (std::abs(r - kThumbR) < 24 && std::abs(g - kThumbG) < 24 && std::abs(b - kThumbB) < 24) ++look.thumb_pixels;
    }
  }
  XDestroyImage(image);
  look.hash = hash;
  return look;
}

struct Opening {
  double window_ms = -1;       // the window mapped
  double thumbnails_ms = -1;   // the first screen of thumbnails in
  double settled_ms = -1;      // the last change before the screen stayed still
  long thumb_pixels = 0;
};

// Watches the window from the request to open it until the screen has stood still for kSettle.
Opening watch_opening(Display* d, Clock::time_point asked, long full_screen_pixels) {
  Opening o;
  std::uint64_t last_hash = 0;
  auto last_change = asked;
  const auto give_up = asked + 30s;
  std::optional<Window> window;
  while (Clock::now() < give_up) {
    if (!window) {
      window = bench::shown_window(d, "Zembra!");
      if (window) o.window_ms = ms_between(asked, Clock::now());
      else {
        std::this_thread::sleep_for(2ms);
        continue;
      }
    }
    auto look = look_at(d, *window);
    const auto now = Clock::now();
    if (!look) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (look->hash != last_hash) {
      last_hash = look->hash;
      last_change = now;
      o.thumb_pixels = look->thumb_pixels;
    }
    if (o.thumbnails_ms < 0 && look->thumb_pixels >= full_screen_pixels) o.thumbnails_ms = ms_between(asked, now);
    if (o.thumbnails_ms >= 0 && now - last_change >= kSettle) break;
    std::this_thread::sleep_for(1ms);
  }
  o.settled_ms = ms_between(asked, last_change);
  return o;
}

struct Bridge {
  std::unique_ptr<httplib::Client> client;
  std::string token;

  bool post(const std::string& path) {
    httplib::Headers headers = {{"X-Zembra-Test-Token", token}};
    auto res = client->Post(path, headers, "", "application/json");
    return res && res->status == 200;
  }
};

std::optional<Bridge> connect_bridge(const fs::path& local) {
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    std::ifstream in(local / "test-bridge.json");
    if (in) {
      try {
        auto j = nlohmann::json::parse(in);
        Bridge b{std::make_unique<httplib::Client>("127.0.0.1", j.at("port").get<int>()), j.at("token")};
        b.client->set_read_timeout(30s);
        return b;
      } catch (...) {
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

struct AfterClose {
  Memory at_end;
  double goal_reached_s = -1;  // the app within the goal and no WebKit process left
  double processes_gone_s = -1;
};

AfterClose watch_close(pid_t app, const Memory& tray, std::chrono::seconds limit) {
  AfterClose out;
  const auto closed = Clock::now();
  while (Clock::now() - closed < limit) {
    Memory m = memory_of(app);
    out.at_end = m;
    const double s = bench::seconds_since(closed);
    if (out.processes_gone_s < 0 && m.web_processes == 0) out.processes_gone_s = s;
    if (out.goal_reached_s < 0 && m.web_processes == 0 &&
        static_cast<double>(m.rss_kib) <= kMemoryGoalRatio * static_cast<double>(tray.rss_kib)) {
      out.goal_reached_s = s;
    }
    if (out.goal_reached_s >= 0 && limit < kMemoryWindow) break;
    std::this_thread::sleep_for(250ms);
  }
  return out;
}

std::string mb(long kib) { return fmt::format("{:.1f} MB", static_cast<double>(kib) / 1024.0); }

int run(const Options& o) {
  std::printf("main window with %d clips, load average %s at the start\n", o.clips, bench::load_average().c_str());
  auto desktop = bench::start_private_desktop(1920, 1080, ZEMBRA_OPENBOX_CONFIG);
  if (!desktop) return 1;
  Display* d = desktop->display;

  fs::path home = make_home(o.clips);
  std::vector<std::string> env = {"HOME=" + (home / "home").string(),
                                  "XDG_CONFIG_HOME=" + (home / "home/.config").string(),
                                  "XDG_DATA_HOME=" + (home / "home/.local/share").string(),
                                  "XDG_CACHE_HOME=" + (home / "home/.cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(), "NO_AT_BRIDGE=1",
                                  "ZEMBRA_TEST_BRIDGE=127.0.0.1:0"};
  // ZEMBRA_BENCH_DETAIL=1 shows what the program and its pages print.
  const auto output = std::getenv("ZEMBRA_BENCH_DETAIL") ? proc::Stdio::Inherit : proc::Stdio::Null;
  auto session = proc::spawn({.program = "dbus-run-session", .args = {"--", o.program.string(), "--minimized"},
                              .stdout_mode = output, .stderr_mode = output, .extra_env = env});
  if (!session) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.program.c_str(), session.error().c_str());
    return 1;
  }
  auto bridge = connect_bridge(home / "home/.local/share/app.zembra.desktop");
  std::optional<pid_t> app;
  for (int i = 0; i < 100 && !app; ++i, std::this_thread::sleep_for(50ms)) app = find_app(session->pid(), o.program);
  if (!bridge || !app) {
    std::fprintf(stderr, "the program did not start its test bridge (a build with ZEMBRA_TEST_BRIDGE=ON is needed)\n");
    return 1;
  }
  // Tray only: settled after its start, no window ever opened.
  std::this_thread::sleep_for(4s);
  const Memory tray = memory_of(*app);

  // About one screen of thumbnails: a 1100x720 window shows two rows of three or four cards.
  const long first_screen_pixels = 6 * 200 * 110;
  std::vector<Opening> openings;
  std::optional<AfterClose> first_close;
  std::vector<AfterClose> closes;
  for (int i = 0; i < o.opens; ++i) {
    const auto asked = Clock::now();
    if (!bridge->post("/test/tray/open")) {
      std::fprintf(stderr, "the tray's Open could not be clicked\n");
      break;
    }
    openings.push_back(watch_opening(d, asked, first_screen_pixels));
    bridge->post("/test/close/main");
    while (bench::shown_window(d, "Zembra!")) std::this_thread::sleep_for(5ms);
    // The first close is watched for the whole time the goal allows; later ones until the goal is met.
    closes.push_back(watch_close(*app, tray, i == 0 ? kMemoryWindow : std::chrono::seconds(o.reopen_after_s)));
    if (i == 0 && std::getenv("ZEMBRA_BENCH_DETAIL")) {
      std::printf("  the app's biggest mappings %.0f s after the first close:\n", kMemoryWindow.count() * 1.0);
      print_mappings(*app);
    }
  }
  // The session's bus may have started helpers (the accessibility bus) that outlive it.
  const auto left = descendants(session->pid());
  session->signal(SIGTERM);
  session->wait_for(5s);
  for (pid_t p : left) ::kill(p, SIGTERM);
  XCloseDisplay(d);
  fs::remove_all(home);
  if (openings.empty()) return 1;

  std::printf("load average %s at the end\n\n", bench::load_average().c_str());
  std::printf("open  after the close  window mapped  thumbnails in  settled   goal\n");
  for (std::size_t i = 0; i < openings.size(); ++i) {
    const auto& op = openings[i];
    const double goal = i == 0 ? kFirstOpenGoalMs : kLaterOpenGoalMs;
    const std::string gap = i == 0 ? "-" : fmt::format("{} s", i == 1 ? kMemoryWindow.count() : o.reopen_after_s);
    std::printf("%-5s %15s %10.0f ms  %10.0f ms  %6.0f ms  <= %.0f ms: %s\n", i == 0 ? "first" : "later", gap.c_str(),
                op.window_ms,
                op.thumbnails_ms, op.settled_ms, goal,
                op.thumbnails_ms >= 0 && op.settled_ms <= goal ? "met" : "MISSED");
  }
  std::printf("\ntray only (no window opened yet): app %s resident, PSS %s (%s private), %d WebKit processes\n",
              mb(tray.rss_kib).c_str(), mb(tray.pss_kib).c_str(), mb(tray.private_kib).c_str(), tray.web_processes);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const auto& c = closes[i];
    std::printf("after close %zu: app %s resident, PSS %s (%s private), WebKit processes %d (%s); processes gone after "
                "%s; goal <= %s and none left: %s\n",
                i + 1, mb(c.at_end.rss_kib).c_str(), mb(c.at_end.pss_kib).c_str(), mb(c.at_end.private_kib).c_str(), c.at_end.web_processes,
                mb(c.at_end.children_kib).c_str(),
                c.processes_gone_s >= 0 ? fmt::format("{:.1f} s", c.processes_gone_s).c_str() : "never",
                mb(static_cast<long>(kMemoryGoalRatio * static_cast<double>(tray.rss_kib))).c_str(),
                c.goal_reached_s >= 0 ? fmt::format("met after {:.1f} s", c.goal_reached_s).c_str() : "MISSED");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--clips") o.clips = std::atoi(argv[++i]);
    else if (flag == "--opens") o.opens = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--reopen-after") o.reopen_after_s = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--program") o.program = argv[++i];
  }
  return run(o);
}
