// What the replay recorder costs the app itself while it records into the RAM buffer: the app process's CPU
// (FFmpeg's encoding runs in a child and is not counted) and its resident memory against the bytes the buffer
// holds. Each configuration gets a private Xvfb of its size showing a moving test picture; see README.md.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/recorder.h"
#include "capture/replay.h"
#include "common/spawn.h"
#include "private_display.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/folders.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Config {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
};

struct Options {
  int seconds = 60;
  int warmup_seconds = 5;
  std::uint32_t clip_seconds = 60;
  bool audio = false;
  std::vector<Config> configs;
};

double cpu_seconds_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Screen {
  proc::Child xvfb;
  proc::Child picture;
};

// A private X server of the configuration's size, with a moving test picture filling it.
std::optional<Screen> open_screen(const Config& c) {
  Screen screen;
  auto xvfb = bench::start_private_display(static_cast<int>(c.width), static_cast<int>(c.height));
  if (!xvfb) return std::nullopt;
  screen.xvfb = std::move(*xvfb);
  auto picture = proc::spawn({.program = "ffplay",
                              .args = {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                                       "0", "-x", std::to_string(c.width), "-y", std::to_string(c.height), "-f",
                                       "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}", c.width, c.height, c.fps)},
                              .extra_env = {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}});
  if (!picture) {
    std::fprintf(stderr, "cannot start ffplay: %s\n", picture.error().c_str());
    return std::nullopt;
  }
  screen.picture = std::move(*picture);
  std::this_thread::sleep_for(1500ms);
  return screen;
}

bool run_config(const Config& c, const Options& options) {
  auto screen = open_screen(c);
  if (!screen) return false;

  Settings settings;
  settings.fps = c.fps;
  settings.resolution = "native";
  settings.quality = "medium";
  settings.encoder = "x264";
  settings.buffer_in_ram = true;
  settings.clip_seconds = options.clip_seconds;
  settings.record_system_audio = options.audio;
  settings.record_mic = false;
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  auto buffer_dir = *folders::local_data() / "buffer";
  auto started = start_recorder(settings, "x264", buffer_dir, volumes);
  if (!started) {
    std::fprintf(stderr, "%s: the recorder did not start: %s\n", c.name.c_str(), started.error().c_str());
    return false;
  }
  Recorder recorder = std::move(*started);
  pid_t ffmpeg = recorder.child.pid();
  std::shared_ptr<RamReplayBuffer> buffer = recorder.ram ? recorder.ram->buffer : nullptr;
  if (!buffer) {
    std::fprintf(stderr, "%s: the recorder has no RAM buffer\n", c.name.c_str());
    stop_recorder(std::move(recorder));
    return false;
  }

  std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));
  double cpu_before = cpu_seconds_self();
  double ffmpeg_before = cpu_seconds_of(ffmpeg);
  std::uint64_t chunks_before = buffer->with_locked([](const RamBufferContents& b) { return b.chunks_pushed; });
  auto wall_before = std::chrono::steady_clock::now();
  std::size_t peak_rss = 0;
  double worst_ratio_margin = 1e18;  // smallest (goal - rss) seen, in bytes
  for (int s = 0; s < options.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    std::size_t rss = resident_bytes();
    std::size_t held = buffer->with_locked([](const RamBufferContents& b) { return ram_buffer_reserved_bytes(b); });
    peak_rss = std::max(peak_rss, rss);
    worst_ratio_margin = std::min(worst_ratio_margin, held * 1.1 + 64e6 - static_cast<double>(rss));
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  double cpu = cpu_seconds_self() - cpu_before;
  double ffmpeg_cpu = cpu_seconds_of(ffmpeg) - ffmpeg_before;
  auto [chunks_after, held, stored] = buffer->with_locked([](const RamBufferContents& b) {
    std::size_t used = b.current.size();
    for (const auto& chunk : b.chunks) used += chunk->size();
    return std::tuple{b.chunks_pushed, ram_buffer_reserved_bytes(b), used};
  });
  std::size_t rss = resident_bytes();
  double goal = held * 1.1 + 64e6;
  stop_recorder(std::move(recorder));

  std::printf("%-8s %4.0f s  app CPU %6.3f s/min = %5.2f %% of a core%s  (ffmpeg %5.1f %%, %llu chunks)\n",
              c.name.c_str(), wall, cpu * 60 / wall, 100 * cpu / wall, 100 * cpu / wall < 2 ? " [goal met]" : " [OVER]",
              100 * ffmpeg_cpu / wall, static_cast<unsigned long long>(chunks_after - chunks_before));
  std::printf("         buffer %.1f MB reserved (%.1f MB used, %.2f Mbit/s)  RSS %.1f MB (peak %.1f)  "
              "goal <= %.1f MB%s\n",
              held / 1e6, stored / 1e6, stored * 8 / 1e6 / std::min<double>(options.clip_seconds + 2, wall + 5),
              rss / 1e6, peak_rss / 1e6, goal / 1e6, worst_ratio_margin >= 0 ? " [goal met]" : " [OVER]");
  return true;
}

Options parse(int argc, char** argv) {
  Options options;
  const Config all[] = {{"1080p30", 1920, 1080, 30}, {"720p60", 1280, 720, 60}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--seconds") options.seconds = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--warmup") options.warmup_seconds = std::max(0, std::atoi(value().c_str()));
    else if (arg == "--clip-seconds") options.clip_seconds = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    else if (arg == "--audio") options.audio = true;
    else if (arg == "--config") {
      std::string name = value();
      for (const auto& c : all) {
        if (c.name == name) options.configs.push_back(c);
      }
    } else {
      std::fprintf(stderr,
                   "usage: recorder_bench [--config 1080p30|720p60]... [--seconds N] [--warmup N] "
                   "[--clip-seconds N] [--audio]\n");
      std::exit(2);
    }
  }
  if (options.configs.empty()) options.configs.assign(std::begin(all), std::end(all));
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  proc::ignore_sigpipe();
  // A private data folder, so the bench never touches the user's replay buffer.
  std::string tmpl = (fs::temp_directory_path() / "zembra-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path root = tmpl;
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  init_log(*folders::local_data());
  std::printf("recorder_bench: %d s per configuration after %d s warm-up, clip length %u s, sound %s\n",
              options.seconds, options.warmup_seconds, options.clip_seconds, options.audio ? "on (mixer)" : "off");
  bool ok = true;
  for (const auto& c : options.configs) ok = run_config(c, options) && ok;
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
