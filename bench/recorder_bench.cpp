// What the replay recorder costs the app itself while it records with sound, side by side with a bare FFmpeg
// doing the same capture; how soon the first frame is recorded; and how close the sound stays to the picture.
//
// Each configuration gets a private X server of its size and a private PulseAudio server (a null output as the
// speakers, a silent microphone). The screen shows a moving test picture (ffplay's testsrc2) with the sync
// marker in its top left corner: moving bars that flash white every half second while its sound stream, the
// application playing through the server, beeps at the same instant. See README.md.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "av_sync.h"
#include "capture/app_audio.h"
#include "capture/disk_buffer.h"
#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "capture/mixer.h"
#include "capture/recorder.h"
#include "platform/audio.h"
#include "capture/replay.h"
#include "capture/supervisor.h"
#include "clips/replay_save.h"
#include "core/clip_store.h"
#include "fakes/desktop_fake.h"
#include "common/spawn.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/folders.h"
#include "fakes/outside_process.h"
#include "private_servers.h"

namespace {

using namespace zembra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
};

struct Options {
  bool loaded = false;        // the run under load instead of the cost figures
  double loaded_minutes = 10;
  int load_cores = 1;         // cores the loaded run keeps busy (and is pinned to)
  int loaded_saves = 10;
  int seconds = 60;
  int warmup_seconds = 5;
  std::uint32_t clip_seconds = 60;
  int sync_saves = 10;
  double sync_minutes = 0;  // recording before the saves for the sync figure
  int app_latency_ms = 50;  // the buffer of the application that plays
  bool bare = true;
  bool launch = false;  // launch to the first recorded frame with the default settings instead
  int launch_runs = 7;
  bool app_sound = false;  // the application's sound in saved clips, started before and after the recorder
  double app_sound_minutes = 10;  // per buffer mode
  bool stream_start = false;  // a playing application that starts while the capture runs: how soon it is heard
  int stream_starts = 20;
  int busy_loops = 0;  // busy processes started beside the bench
  unsigned seed = 0;
  std::vector<Config> configs;
};

// The whole process's CPU (all threads, children excluded) and its voluntary context switches: each is a
// thread that went to sleep, so each is a wake-up to come.
struct Usage {
  double cpu_seconds = 0;
  long wakeups = 0;
};

Usage usage_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same for another process: CPU from /proc/PID/stat, wake-ups summed over its threads.
Usage usage_of(pid_t pid) {
  Usage u;
  std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  u.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream status(read_text(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) u.wakeups += std::atol(line.c_str() + 24);
    }
  }
  return u;
}

// The process's proportional share of its memory (/proc/self/smaps_rollup "Pss"): FFmpeg's libraries, shared
// with the recorder's FFmpeg, count half.
std::size_t proportional_bytes() {
  std::istringstream rollup(read_text("/proc/self/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

std::size_t resident_bytes() {
  std::istringstream status(read_text("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The presentation time (90 kHz) of the first packet on `pid` that starts a PES packet, if any.
std::optional<std::uint64_t> first_pes_pts(std::span<const std::uint8_t> ts, std::uint16_t pid) {
  for (std::size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
    const std::uint8_t* p = ts.data() + at;
    if (p[0] != kTsSyncByte || ts_pid(p) != pid) continue;
    if (auto pts = packet_pts(p)) return pts;
  }
  return std::nullopt;
}

constexpr std::uint16_t kAudioPid = 0x101;
// FFmpeg's MPEG-TS output starts its timestamps 1.4 s in (measured; the recorder's sound, which starts at its
// origin, lands there too).
constexpr double kMpegtsStart = 1.4;

// What the marker prints, read as it comes.
// Destroyed in reverse: the marker ends before its log stops reading.
struct Environment {
  std::optional<testing::PrivateDisplay> display;
  std::unique_ptr<testing::PrivatePulse> pulse;
  proc::Child picture;
  std::unique_ptr<avsync::MarkerLog> marker_log;
  testing::OutsideProcess marker;  // played from outside this process, as a game plays
};

// The marker covers this corner of the screen; the moving test picture the rest.
constexpr std::string_view kMarkerSize = "320x180";

// The marker, started on the private servers: its stream plays, and its log is followed.
bool start_marker(Environment& env, const Options& options) {
  auto marker = testing::OutsideProcess::start(
      {.program = ZEMBRA_AV_MARKER,
       .args = {"--period-ms", "500", "--flash-ms", "100", "--latency-ms", std::to_string(options.app_latency_ms),
                "--size", std::string(kMarkerSize)},
       .stdout_mode = proc::Stdio::Pipe,
       .extra_env = env.pulse->env()});
  if (!marker) {
    std::fprintf(stderr, "cannot start the marker: %s\n", marker.error().c_str());
    return false;
  }
  env.marker = std::move(*marker);
  env.marker_log = std::make_unique<avsync::MarkerLog>(env.marker.stdout_pipe.get());
  return true;
}

// Ends the marker and the reading of its log.
void stop_marker(Environment& env) {
  env.marker.end();
  env.marker_log.reset();
}

// The private X server of the configuration's size and the private sound server.
std::optional<Environment> open_servers(const Config& c) {
  Environment env;
  auto display = testing::PrivateDisplay::start(static_cast<int>(c.width), static_cast<int>(c.height));
  if (!display) return std::nullopt;
  env.display.emplace(std::move(*display));
  auto pulse = testing::PrivatePulse::start(
      "bench-" + c.name,
      "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
      "load-module module-null-sink sink_name=micfeed rate=48000 channels=1\n"
      "load-module module-virtual-source source_name=vmic master=micfeed.monitor\n"
      "set-default-sink speakers\n"
      "set-default-source vmic\n");
  if (!pulse) {
    std::fprintf(stderr, "%s\n", pulse.error().c_str());
    return std::nullopt;
  }
  env.pulse = std::move(*pulse);
  return env;
}

std::optional<Environment> open_environment(const Config& c, const Options& options, bool with_marker = true) {
  auto opened = open_servers(c);
  if (!opened) return std::nullopt;
  Environment env = std::move(*opened);
  auto picture = proc::spawn({.program = "ffplay",
                              .args = {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                                       "0", "-x", std::to_string(c.width), "-y", std::to_string(c.height), "-f",
                                       "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}", c.width, c.height, c.fps)},
                              .extra_env = {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}});
  if (!picture) {
    std::fprintf(stderr, "cannot start ffplay: %s\n", picture.error().c_str());
    return std::nullopt;
  }
  env.picture = std::move(*picture);
  std::this_thread::sleep_for(1s);  // the picture first, the marker over it
  if (!with_marker) return env;
  if (!start_marker(env, options)) return std::nullopt;
  for (int i = 0; i < 100 && !avsync::plays_sound(env.marker.pid()); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  return env;
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The recording's first stamps, in seconds: its first sound was played at the recorder's origin.
struct FirstStamps {
  double video = 0;
  double sound = 0;
};

std::optional<FirstStamps> first_stamps(RamReplayBuffer& buffer) {
  std::vector<std::uint8_t> bytes;
  buffer.with_locked([&](const RamBufferContents& b) {
    for (const auto& chunk : b.chunks) bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    bytes.insert(bytes.end(), b.current.begin(), b.current.end());
  });
  auto video = first_pes_pts(bytes, kVideoPid);
  auto sound = first_pes_pts(bytes, kAudioPid);
  if (!video || !sound) return std::nullopt;
  return FirstStamps{static_cast<double>(*video) / 90000, static_cast<double>(*sound) / 90000};
}

// From the start of the encoder choice to the grab of the first frame, placed on the recorder's timeline by
// the first sound (a frame is stamped half a frame before its grab).
double launch_to_first_frame(const FirstStamps& stamps, Clock::time_point launch, const TimelineOrigin& origin,
                             std::uint32_t fps) {
  return seconds_between(launch, origin.steady) + stamps.video - stamps.sound + 0.5 / fps;
}

struct Sample {
  double cpu_percent = 0;
  double wakeups_per_second = 0;
};

Sample measure(const std::function<Usage()>& usage, int seconds, const std::function<void()>& each_second = {}) {
  Usage before = usage();
  auto t0 = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    if (each_second) each_second();
  }
  Usage after = usage();
  double wall = seconds_between(t0, Clock::now());
  return {100 * (after.cpu_seconds - before.cpu_seconds) / wall,
          static_cast<double>(after.wakeups - before.wakeups) / wall};
}

fs::path write_recent(RamReplayBuffer& buffer, std::size_t chunks, const fs::path& file) {
  auto snap = snapshot_newest_chunks(buffer, chunks);
  std::ofstream out(file, std::ios::binary);
  if (!snap) return file;
  out.write(reinterpret_cast<const char*>(snap->pat.data()), kTsPacketSize);
  out.write(reinterpret_cast<const char*>(snap->pmt.data()), kTsPacketSize);
  for (const auto& c : snap->chunks) out.write(reinterpret_cast<const char*>(c->data()), c->size());
  out.write(reinterpret_cast<const char*>(snap->current->data()), snap->current->size());
  return file;
}

struct SyncOffsets {
  std::vector<double> raw;
  std::vector<double> without_marker_lateness;
};

// Saves like a 4 s clip, two seconds apart: every flash-to-beep offset of them, as read and with the marker's
// own lateness taken out.
SyncOffsets sync_offsets(RamReplayBuffer& buffer, int saves, const fs::path& dir, avsync::MarkerLog& marker,
                         const std::function<double(double)>& clock_of) {
  SyncOffsets all;
  for (int i = 0; i < saves; ++i) {
    if (i > 0) std::this_thread::sleep_for(2s);
    fs::path file = write_recent(buffer, 4, dir / fmt::format("save{}.ts", i));
    auto marks = avsync::find_marks(file, kMarkerSize);
    if (!marks) {
      std::fprintf(stderr, "save %d: %s\n", i, marks.error().c_str());
      continue;
    }
    auto offsets = avsync::offsets(*marks);
    auto corrected = avsync::offsets_without_marker_lateness(*marks, marker.flashes(), clock_of);
    if (std::getenv("ZEMBRA_BENCH_DETAIL")) {
      std::fprintf(stderr, "save %d: %zu flashes, %zu beeps, offsets (ms):", i, marks->flashes.size(),
                   marks->beeps.size());
      for (double o : offsets) std::fprintf(stderr, " %+.0f", o * 1000);
      std::fprintf(stderr, "; without the marker's lateness:");
      for (double o : corrected) std::fprintf(stderr, " %+.0f", o * 1000);
      std::fprintf(stderr, "\n");
    }
    all.raw.insert(all.raw.end(), offsets.begin(), offsets.end());
    all.without_marker_lateness.insert(all.without_marker_lateness.end(), corrected.begin(), corrected.end());
  }
  return all;
}

struct Spread {
  double median = 0;
  double worst = 0;  // the largest distance from 0
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], std::max(std::abs(values.front()), std::abs(values.back()))};
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// What both runs record with: the configuration's size and rate, libx264 at quality "medium", the buffer in RAM,
// sound from the applications and the microphone.
Settings recording_settings(const Config& c, const Options& options) {
  Settings settings = default_settings();
  settings.fps = c.fps;
  settings.resolution = "native";
  settings.quality = "medium";
  settings.encoder = "x264";
  settings.buffer_in_ram = true;
  settings.clip_seconds = options.clip_seconds;
  settings.record_system_audio = true;
  settings.record_mic = true;
  return settings;
}

bool run_recorder(const Config& c, const Options& options) {
  auto env = open_environment(c, options);
  if (!env) return false;

  auto launch = Clock::now();
  auto hardware = hardware_paths();
  auto first_hw = probe_encoders(ffmpeg_command(), hardware);
  auto probed = Clock::now();
  std::string encoder = first_hw ? hardware[*first_hw].kind : "x264";
  Settings settings = recording_settings(c, options);
  settings.encoder = "auto";
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  auto buffer_dir = *folders::local_data() / "buffer";
  auto started = start_recorder(settings, encoder, buffer_dir, volumes);
  if (!started) {
    std::fprintf(stderr, "%s: the recorder did not start: %s\n", c.name.c_str(), started.error().c_str());
    return false;
  }
  Recorder recorder = std::move(*started);
  auto recorder_started = Clock::now();
  pid_t ffmpeg = recorder.child.pid();
  std::shared_ptr<RamReplayBuffer> buffer = recorder.ram->buffer;
  std::optional<FirstStamps> stamps;
  for (int i = 0; i < 100 && !stamps; ++i) {
    std::this_thread::sleep_for(100ms);
    stamps = first_stamps(*buffer);
  }
  std::optional<double> first_frame;
  if (stamps) first_frame = launch_to_first_frame(*stamps, launch, recorder.origin, c.fps);

  std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));
  std::size_t peak_rss = 0;
  double worst_margin = 1e18;  // smallest (goal - RSS) seen, in bytes
  Usage ffmpeg_before = usage_of(ffmpeg);
  auto t0 = Clock::now();
  Sample app = measure(usage_self, options.seconds, [&] {
    std::size_t rss = resident_bytes();
    std::size_t held = buffer->with_locked([](const RamBufferContents& b) { return ram_buffer_held_bytes(b); });
    peak_rss = std::max(peak_rss, rss);
    worst_margin = std::min(worst_margin, static_cast<double>(held) * 1.1 + 64e6 - static_cast<double>(rss));
  });
  if (std::getenv("ZEMBRA_BENCH_DETAIL")) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::istringstream status(read_text(task.path() / "status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:"))
          std::fprintf(stderr, "thread %s %s: %s\n", task.path().filename().c_str(), read_text(task.path() / "comm").c_str(), line.c_str() + 24);
      }
    }
  }
  const std::size_t pss = proportional_bytes();  // read once: a read walks every mapping
  const std::size_t rss = resident_bytes();
  double ffmpeg_percent = 100 * (usage_of(ffmpeg).cpu_seconds - ffmpeg_before.cpu_seconds) /
                          seconds_between(t0, Clock::now());
  auto [held, covered] = buffer->with_locked([](const RamBufferContents& b) {
    // The first chunk of a recording has no keyframe time until the buffer is full.
    auto from = seconds_covered_from(b, 0);
    if (!from) from = seconds_covered_from(b, 1);
    return std::pair{ram_buffer_held_bytes(b), from.value_or(0)};
  });

  if (options.sync_minutes > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.sync_minutes * 60));
  // A recording's second on the monotonic clock: its first sound was played at the origin.
  const double origin_clock = std::chrono::duration<double>(recorder.origin.steady.time_since_epoch()).count();
  const double sound0 = stamps ? stamps->sound : 0;
  auto offsets = sync_offsets(*buffer, options.sync_saves, fs::path(buffer_dir).parent_path(), *env->marker_log,
                              [&](double t) { return origin_clock + (t - sound0); });
  stop_recorder(std::move(recorder));

  std::printf("%-8s app   CPU %5.2f %% of a core [goal < 2 %%: %s; < 1 %%: %s], %5.1f wake-ups a second "
              "[goal < 100: %s]; its ffmpeg %5.1f %%\n",
              c.name.c_str(), app.cpu_percent, verdict(app.cpu_percent < 2), verdict(app.cpu_percent < 1),
              app.wakeups_per_second, verdict(app.wakeups_per_second < 100), ffmpeg_percent);
  if (first_frame) {
    std::printf("         launch to first recorded frame %.2f s [goal < 0.7 s: %s]: encoder probes %.2f s (%s), recorder "
                "started %.2f s, FFmpeg's first grab %.2f s later\n",
                *first_frame, verdict(*first_frame < 0.7), seconds_between(launch, probed), encoder.c_str(),
                seconds_between(probed, recorder_started), *first_frame - seconds_between(launch, recorder_started));
  }
  std::printf("         buffer %.1f MB held over %.1f s, %.2f Mbit/s; RSS peak %.1f MB [goal <= held x 1.1 + 64 MB: "
              "%s]; at the end RSS %.1f MB, PSS %.1f MB (FFmpeg's libraries shared with its FFmpeg count half)\n",
              static_cast<double>(held) / 1e6, covered, covered > 0 ? static_cast<double>(held) * 8 / 1e6 / covered : 0,
              static_cast<double>(peak_rss) / 1e6, verdict(worst_margin >= 0), static_cast<double>(rss) / 1e6,
              static_cast<double>(pss) / 1e6);
  if (!offsets.raw.empty()) {
    Spread raw = spread_of(offsets.raw);
    Spread fair = spread_of(offsets.without_marker_lateness);
    std::printf("         flash-to-beep over %d saves%s, %zu pairs: median %+.0f ms, worst %.0f ms [goal within "
                "40 ms: %s]; as read, with the marker's own lateness: median %+.0f ms, worst %.0f ms\n",
                options.sync_saves,
                options.sync_minutes > 0 ? fmt::format(" after {:.0f} min", options.sync_minutes).c_str() : "",
                offsets.without_marker_lateness.size(), fair.median * 1000, fair.worst * 1000,
                verdict(fair.worst <= 0.040), raw.median * 1000, raw.worst * 1000);
  }
  return true;
}

// A bare FFmpeg recording the same screen with the speakers' and the microphone's sound mixed, to the same
// kind of output, reading it as the app would.
bool run_bare(const Config& c, const Options& options) {
  auto env = open_environment(c, options);
  if (!env) return false;
  auto origin = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(origin.time_since_epoch()).count();
  std::string offset = fmt::format("-{}.{:06}", micros / 1000000, micros % 1000000);
  std::string fps = std::to_string(c.fps);
  auto bare = proc::spawn({.program = "ffmpeg",
                           // Every input is stamped with the wall clock: shifted by the start, they count from it.
                           .args = {"-hide_banner", "-loglevel", "error", "-thread_queue_size", "4096", "-itsoffset",
                                    offset, "-f", "pulse", "-i", "speakers.monitor", "-thread_queue_size", "4096",
                                    "-itsoffset", offset, "-f", "pulse", "-i", "vmic", "-itsoffset", offset, "-f",
                                    "x11grab", "-framerate", fps, "-video_size", fmt::format("{}x{}", c.width, c.height),
                                    "-i", env->display->name(), "-copyts", "-filter_complex",
                                    "[0:a][1:a]amix=inputs=2[a]", "-map", "2:v", "-map", "[a]", "-vf",
                                    "format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "24",
                                    "-sc_threshold", "0", "-g", fps, "-bf", "0", "-c:a", "aac", "-b:a", "160k", "-f",
                                    "mpegts", "-flush_packets", "1", "pipe:1"},
                           .stdout_mode = proc::Stdio::Pipe,
                           .extra_env = env->pulse->env()});
  if (!bare) {
    std::fprintf(stderr, "cannot start the bare ffmpeg: %s\n", bare.error().c_str());
    return false;
  }
  // Its output is read and thrown away, keeping the start for the first frame's stamp.
  std::vector<std::uint8_t> head;
  std::thread reader([&, fd = bare->stdout_pipe.get()] {
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (head.size() < (1u << 20)) head.insert(head.end(), buf.begin(), buf.begin() + n);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup_seconds));
  pid_t pid = bare->pid();
  Sample sample = measure([pid] { return usage_of(pid); }, options.seconds);
  bare->signal(SIGINT);
  if (!bare->wait_for(5s)) bare->signal(SIGKILL);
  bare->wait();
  reader.join();
  auto video = first_pes_pts(head, kVideoPid);
  std::printf("%-8s bare  ffmpeg CPU %5.1f %% of a core, %5.1f wake-ups a second", c.name.c_str(), sample.cpu_percent,
              sample.wakeups_per_second);
  if (video) {
    std::printf("; launch to first frame %.2f s",
                static_cast<double>(*video) / 90000 - kMpegtsStart);
  }
  std::printf("\n");
  return true;
}

// ---- Launch to the first recorded frame ----

// When a launch's first frame was grabbed and when it was in the buffer, in seconds from the launch.
struct FirstFrame {
  double grabbed = 0;    // on the recorder's timeline, placed by the first sound (the earlier figures' method)
  double in_buffer = 0;  // by the wall clock: the first video packet readable in a segment file
  double chosen = 0;     // the launch until the timeline's origin, just before FFmpeg is spawned
  double spawned = 0;    // the launch until the start returned: FFmpeg spawned, the sound threads running
};

std::vector<std::uint8_t> segment_bytes(const fs::path& dir) {
  std::vector<std::uint8_t> bytes;
  for (const auto& segment : list_segments(dir)) {
    std::ifstream in(segment.path, std::ios::binary);
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// Waits for the first video packet in the buffer folder's segments (polled every 2 ms), then for the first sound
// packet too, to place the frame on the timeline.
std::optional<FirstFrame> wait_first_frame(const fs::path& dir, Clock::time_point launch,
                                           Clock::time_point origin_steady, std::uint32_t fps) {
  FirstFrame f;
  f.chosen = seconds_between(launch, origin_steady);
  const auto give_up = Clock::now() + 30s;
  bool seen = false;
  while (Clock::now() < give_up) {
    auto bytes = segment_bytes(dir);
    auto video = first_pes_pts(bytes, kVideoPid);
    if (video && !seen) {
      f.in_buffer = seconds_between(launch, Clock::now());
      seen = true;
    }
    auto sound = first_pes_pts(bytes, kAudioPid);
    if (video && sound) {
      FirstStamps stamps{static_cast<double>(*video) / 90000, static_cast<double>(*sound) / 90000};
      f.grabbed = f.chosen + stamps.video - stamps.sound + 0.5 / fps;
      return f;
    }
    std::this_thread::sleep_for(seen ? 20ms : 2ms);
  }
  return std::nullopt;
}

// One launch of the replay as the app does it at start-up (start_replay on a state that has cached nothing) over
// the data folder `data_dir`, which may hold the encoder choice of an earlier launch.
std::optional<FirstFrame> app_launch(const fs::path& data_dir, const Settings& settings, std::string* encoder) {
  AppState state;
  state.data_dir = data_dir;
  state.buffer_dir = *folders::local_data() / "buffer";
  state.settings.set(settings);
  testing::FakeDesktop desktop;
  App app{state, desktop};
  auto launch = Clock::now();
  auto started = start_replay(app);
  auto returned = Clock::now();
  if (!started) {
    std::fprintf(stderr, "the replay did not start: %s\n", started.error().c_str());
    return std::nullopt;
  }
  auto origin = state.recorder.with_locked([](const RecorderPtr& r) { return r->origin.steady; });
  auto first = wait_first_frame(state.buffer_dir, launch, origin, recorder_frame_rate(settings.fps));
  if (first) first->spawned = seconds_between(launch, returned);
  *encoder = state.encoder.copy().value_or("?");
  // The facts the choice was kept with do not change during the bench, so no background probe outlives the state.
  stop_replay(app);
  return first;
}

// The floor: FFmpeg alone, started with the command line the app's recorder runs (the same encoder, capture and
// segment output), its sound fed as silence at the pace the mixer feeds it.
std::optional<FirstFrame> bare_launch(const Settings& settings, const std::string& encoder, const Config& c,
                                      const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const char* display = std::getenv("DISPLAY");
  auto launch = Clock::now();
  TimelineOrigin origin = TimelineOrigin::now();
  RecorderPlan plan = plan_recorder(settings, encoder, {display ? display : ":0", 0, 0, c.width, c.height},
                                    std::nullopt, origin.wall);
  auto child = proc::spawn({.program = locate_ffmpeg(),
                            .args = recorder_args(plan),
                            .working_dir = dir,
                            .stdin_mode = plan.audio != AudioLayout::None ? proc::Stdio::Pipe : proc::Stdio::Null});
  if (!child) {
    std::fprintf(stderr, "cannot start ffmpeg: %s\n", child.error().c_str());
    return std::nullopt;
  }
  std::atomic<bool> feeding{true};
  std::thread feeder([&, fd = child->stdin_pipe.get()] {
    const std::size_t channels = plan.audio == AudioLayout::SixChannels ? 6 : 2;
    std::vector<char> silence(4800 * channels * sizeof(float), 0);  // 100 ms
    auto next = Clock::now();
    while (feeding && fd >= 0) {
      if (::write(fd, silence.data(), silence.size()) < 0) return;
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  });
  auto first = wait_first_frame(dir, launch, origin.steady, plan.frame_rate);
  if (first) first->spawned = first->chosen;
  feeding = false;
  child->signal(SIGINT);
  if (!child->wait_for(5s)) child->signal(SIGKILL);
  child->wait();
  feeder.join();
  child->stdin_pipe.reset();
  fs::remove_all(dir, ec);
  return first;
}

struct Figures {
  std::vector<double> grabbed, in_buffer, chosen, spawned;
  void add(const FirstFrame& f) {
    grabbed.push_back(f.grabbed);
    in_buffer.push_back(f.in_buffer);
    chosen.push_back(f.chosen);
    spawned.push_back(f.spawned);
  }
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string spread_text(const std::vector<double>& v) {
  if (v.empty()) return "no run";
  return fmt::format("{:.2f} s ({:.2f}-{:.2f})", median_of(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
}

void print_launch(const char* name, const Figures& f, bool goal) {
  std::printf("  %-34s first frame grabbed %-22s in the buffer %-22s", name, spread_text(f.grabbed).c_str(),
              spread_text(f.in_buffer).c_str());
  if (goal) {
    std::printf(" [goal <= 0.7 s: grabbed %s, in the buffer %s]", verdict(median_of(f.grabbed) <= 0.7),
                verdict(median_of(f.in_buffer) <= 0.7));
  }
  std::printf("\n");
}

// Launch to the first recorded frame with the default settings (encoder "auto", buffer on disk, sound from the
// applications), as the app starts the replay at start-up: the first launch on a machine (the encoder probes run
// before the recorder starts), later launches (the choice kept from the first), and FFmpeg alone (the floor).
bool run_launch(const Config& c, const Options& options) {
  auto env = open_environment(c, options);
  if (!env) return false;
  fs::path root = folders::local_data()->parent_path();
  Settings settings = default_settings();
  settings.output_dir = root / "clips";
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("launch to the first recorded frame, default settings (encoder \"auto\", buffer on disk, %u fps, sound "
              "from the applications) on a %ux%u screen, %d runs each, load average %.1f at the start\n",
              recorder_frame_rate(settings.fps), c.width, c.height, options.launch_runs, load[0]);

  Figures first, next, bare;
  std::string encoder = "?";
  // One launch first, not counted: FFmpeg's libraries come into the page cache.
  (void)app_launch(root / "warm-up", settings, &encoder);
  for (int i = 0; i < options.launch_runs; ++i) {
    fs::path data_dir = root / fmt::format("roaming-{}", i);
    fs::create_directories(data_dir);
    std::string used;
    // Taking turns, so that none of the three always meets the machine as the one before left it.
    auto bare_run = [&] {
      if (auto f = bare_launch(settings, encoder, c, root / "bare")) bare.add(*f);
    };
    if (i % 2 == 1) bare_run();
    if (auto f = app_launch(data_dir, settings, &used)) first.add(*f);
    if (auto f = app_launch(data_dir, settings, &used)) next.add(*f);
    if (i % 2 == 0) bare_run();
    if (std::getenv("ZEMBRA_BENCH_DETAIL")) {
      std::fprintf(stderr, "run %d: first %.2f/%.2f s, next %.2f/%.2f s, bare %.2f/%.2f s (grabbed/in the buffer)\n",
                   i, first.grabbed.back(), first.in_buffer.back(), next.grabbed.back(), next.in_buffer.back(),
                   bare.grabbed.empty() ? 0 : bare.grabbed.back(), bare.in_buffer.empty() ? 0 : bare.in_buffer.back());
    }
  }
  double end_load[3] = {0, 0, 0};
  ::getloadavg(end_load, 3);
  std::printf("  encoder chosen: %s; first frame grabbed = the recorder's timeline (launch to FFmpeg's spawn, then "
              "the first video stamp against the first sound's); in the buffer = the wall clock until the first "
              "video packet is readable in a segment file; median (min-max)\n",
              encoder.c_str());
  print_launch("later launches (choice kept)", next, true);
  print_launch("first launch (probes, then recorder)", first, false);
  print_launch("FFmpeg alone, same command (floor)", bare, false);
  std::printf("  where a later launch's time goes (medians): the encoder choice, the buffer folder and the monitors "
              "%.0f ms; spawning FFmpeg and the sound threads %.0f ms; FFmpeg's start to its first grab %.0f ms; "
              "encoding and writing it %.0f ms\n",
              1000 * median_of(next.chosen), 1000 * (median_of(next.spawned) - median_of(next.chosen)),
              1000 * (median_of(next.grabbed) - median_of(next.spawned)),
              1000 * (median_of(next.in_buffer) - median_of(next.grabbed)));
  std::printf("  the first launch's probes: %.0f ms more to its first grab than a later launch\n",
              1000 * (median_of(first.grabbed) - median_of(next.grabbed)));
  std::printf("  load average at the end %.1f\n", end_load[0]);
  return !next.grabbed.empty();
}

// ---- Under load ----

// Pins every thread of this process (and so everything it starts from now on) to the first `cores` CPUs it may
// run on.
std::vector<int> pin_to_cores(int cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::vector<int> chosen;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(chosen.size()) < cores; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    chosen.push_back(cpu);
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof pinned, &pinned);
  }
  return chosen;
}

// Four busy loops a pinned core, as a game at full load would keep it busy; they end with the bench.
std::vector<proc::Child> busy_loops(int count) {
  std::vector<proc::Child> loops;
  for (int i = 0; i < count; ++i) {
    auto loop = proc::spawn({.program = "sh", .args = {"-c", "while :; do :; done"}});
    if (loop) loops.push_back(std::move(*loop));
  }
  return loops;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string log_text() {
  std::ifstream in(*folders::local_data() / "logs" / "zembra.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The clip's keyframe times and frame count, as ffprobe reads them.
struct ClipFrames {
  std::vector<double> keyframes;
  std::size_t frames = 0;
};
ClipFrames clip_frames(const fs::path& clip) {
  ClipFrames out;
  auto run = proc::run({.program = "ffprobe",
                        .args = {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time,flags",
                                 "-of", "csv=p=0", clip.string()},
                        .stdout_mode = proc::Stdio::Pipe},
                       std::chrono::seconds(60));
  if (!run) return out;
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    ++out.frames;
    if (line.find('K', comma) != std::string::npos) out.keyframes.push_back(std::atof(line.c_str()));
  }
  std::sort(out.keyframes.begin(), out.keyframes.end());
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The state of an app whose replay a bench runs: folders of its own, and saves that make no sound, popup or game
// folder.
void prepare_replay_state(AppState& state, Settings s) {
  const fs::path root = folders::local_data()->parent_path();
  state.data_dir = root / "roaming";
  state.buffer_dir = *folders::local_data() / "buffer";
  fs::create_directories(state.data_dir);
  s.output_dir = root / "clips";
  s.clip_sound = "off";
  s.save_popup = false;
  s.game_folders = false;
  s.name_by_game = false;
  state.settings.set(s);
  state.clips.set(load_clip_store(state.data_dir));
}

// The replay as the app runs it (supervisor, RAM buffer, sound from the applications and the microphone) on a
// machine kept busy: how often it restarts, how long its clips come out, and how long the status takes while a
// save runs.
bool run_loaded(const Config& c, const Options& options) {
  auto cores = pin_to_cores(options.load_cores);
  auto loops = busy_loops(4 * static_cast<int>(cores.size()));
  auto env = open_environment(c, options);
  if (!env) return false;

  AppState state;
  prepare_replay_state(state, recording_settings(c, options));
  const fs::path clips_dir = state.settings.copy().output_dir;
  testing::FakeDesktop desktop;
  App app{state, desktop};
  const std::size_t log_start = log_text().size();

  auto started = Clock::now();
  std::jthread supervisor([app](std::stop_token stop) { run_supervisor(app, true, SupervisorSeams{}, stop); });
  while (build_status(app).buffer_seconds < options.clip_seconds && Clock::now() - started < 5min) {
    std::this_thread::sleep_for(500ms);
  }
  const auto measure_from = Clock::now();
  const auto run_for = std::chrono::duration<double>(options.loaded_minutes * 60);
  const auto save_every = run_for / std::max(1, options.loaded_saves);

  std::vector<double> errors, gops, rates, status_ms, answered_s;
  int failed = 0;
  for (int i = 0; i < options.loaded_saves; ++i) {
    std::this_thread::sleep_until(measure_from + std::chrono::duration_cast<Clock::duration>(save_every * (i + 1) -
                                                                                             save_every / 2));
    // The window's poll, many times a second while the save runs.
    std::atomic<bool> saving{true};
    std::vector<double> latencies;
    std::optional<Clock::time_point> placed;  // when the clip's file appeared, before the thumbnail
    auto asked = Clock::now();
    std::thread poll([&] {
      while (saving) {
        auto t0 = Clock::now();
        (void)get_status(app);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(clips_dir, ec)) {
          if (!placed && e.path().extension() == ".mp4") placed = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto saved = save_replay_clip(app, std::nullopt, false);
    answered_s.push_back(seconds_between(asked, Clock::now()));
    saving = false;
    poll.join();
    status_ms.insert(status_ms.end(), latencies.begin(), latencies.end());
    if (!saved) {
      ++failed;
      std::fprintf(stderr, "save %d failed: %s\n", i, saved.error().c_str());
      continue;
    }
    auto frames = clip_frames(saved->clip.path);
    double gop = 0;
    for (std::size_t k = 1; k < frames.keyframes.size(); ++k) gop = std::max(gop, frames.keyframes[k] - frames.keyframes[k - 1]);
    errors.push_back(saved->clip.duration - options.clip_seconds);
    gops.push_back(gop);
    rates.push_back(static_cast<double>(frames.frames) / saved->clip.duration);
    if (std::getenv("ZEMBRA_BENCH_DETAIL")) {
      std::fprintf(stderr,
                   "save %d: %.2f s, longest keyframe interval %.2f s, %.1f frames a second, file in place after "
                   "%.1f s, answered in %.1f s\n",
                   i, saved->clip.duration, gop, rates.back(), placed ? seconds_between(asked, *placed) : -1.0,
                   answered_s.back());
    }
    std::error_code ec;
    fs::remove(saved->clip.path, ec);
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
  supervisor.request_stop();
  supervisor.join();
  stop_replay(app);
  loops.clear();

  std::string log = log_text().substr(log_start);
  std::size_t restarts = count_of(log, "[recorder] restarting the replay buffer") +
                         count_of(log, "[recorder] ffmpeg stopped unexpectedly");
  double per_10 = minutes > 0 ? static_cast<double>(restarts) * 10 / minutes : 0;
  auto [worst_low, worst_high] = errors.empty() ? std::pair{0.0, 0.0}
                                                : std::pair{*std::min_element(errors.begin(), errors.end()),
                                                            *std::max_element(errors.begin(), errors.end())};
  double gop = gops.empty() ? 0 : *std::max_element(gops.begin(), gops.end());
  double status_worst = status_ms.empty() ? 0 : *std::max_element(status_ms.begin(), status_ms.end());
  bool lengths_met = failed == 0 && worst_low >= -0.05 && worst_high <= gop + 0.1;
  std::printf("%-8s loaded: pinned to %zu core%s with %zu busy loops, %.1f min recorded (%zu saves)\n", c.name.c_str(),
              cores.size(), cores.size() == 1 ? "" : "s", 4 * cores.size(), minutes, errors.size());
  std::printf("         restarts: %zu, %.1f per 10 minutes [goal 0: %s]\n", restarts, per_10, verdict(restarts == 0));
  std::printf("         clip length error over %d saves of %u s: %+.2f to %+.2f s; longest keyframe interval %.2f s "
              "[goal within one keyframe interval: %s]; %d failed\n",
              options.loaded_saves, options.clip_seconds, worst_low, worst_high, gop, verdict(lengths_met), failed);
  std::printf("         frames a second in the clips: %.1f to %.1f (asked %u); saves answered in %.1f to %.1f s\n",
              rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()),
              rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end()), c.fps,
              answered_s.empty() ? 0 : *std::min_element(answered_s.begin(), answered_s.end()),
              answered_s.empty() ? 0 : *std::max_element(answered_s.begin(), answered_s.end()));
  std::printf("         get_status during saves: %zu calls, median %.2f ms, p99 %.2f ms, worst %.2f ms [goal < 50 ms: %s]\n",
              status_ms.size(), percentile(status_ms, 0.5), percentile(status_ms, 0.99), status_worst,
              verdict(status_worst < 50));
  return failed == 0;
}

// ---- The application's sound in saved clips ----

struct ClipSound {
  std::size_t flashes = 0;
  std::size_t unheard = 0;  // flashes without their beep: the application played, the clip is silent
  std::size_t unheard_at_end = 0;  // of them, those past the end of the clip's sound (its picture goes on)
  std::vector<double> offsets;
  std::string where;  // the unheard flashes' times, and the end of the sound
};

// Where the clip's sound starts and ends (seconds).
std::pair<double, double> sound_span(const fs::path& clip) {
  auto run = proc::run({.program = "ffprobe",
                        .args = {"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
                                 "-of", "csv=p=0", clip.string()}},
                       std::chrono::seconds(60));
  double start = 1e18, end = 0;
  if (!run) return {0, 0};
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) >= 1) {
      start = std::min(start, pts);
      end = std::max(end, pts + duration);
    }
  }
  return {std::min(start, end), end};
}

ClipSound clip_sound(const fs::path& clip) {
  ClipSound out;
  auto marks = avsync::find_marks(clip, kMarkerSize);
  if (!marks) {
    // A clip without a sound track cannot be read for its beeps: it lacks the application's sound.
    std::fprintf(stderr, "%s: %s\n", clip.c_str(), marks.error().c_str());
    out.flashes = out.unheard = 1;
    out.where = " (the clip could not be read for its sound)";
    return out;
  }
  out.offsets = avsync::offsets(*marks);
  auto [start, end] = sound_span(clip);
  for (double flash : marks->flashes) {
    // The reading of the sound skips its first quarter second (a cut decodes from half a context) and finds a beep
    // only after 50 ms of quiet: a flash that early, or early enough that its beep (a few frames either side) may
    // start before that, is not judged.
    if (flash < start + 0.4) continue;
    ++out.flashes;
    bool heard = std::any_of(marks->beeps.begin(), marks->beeps.end(), [&](double b) { return std::abs(b - flash) <= 0.25; });
    if (heard) continue;
    ++out.unheard;
    // A beep needs a little sound after its start to be found.
    if (flash > end - 0.1) ++out.unheard_at_end;
    out.where += fmt::format(" {:.2f}", flash);
  }
  if (out.unheard > 0) out.where += fmt::format(" (the sound spans {:.2f} to {:.2f} s)", start, end);
  return out;
}

// What the recordings' counts lines ("[audio] the recording's sound: game 480000 frames pushed, 470400 mixed,
// 9600 lost (9600 too late, 0 overflowed); mic ...") in `log` tell: the frames the applications and the
// microphone pushed, and those lost because they came after their moment was written.
struct SoundCounts {
  std::uint64_t app_pushed = 0;
  std::uint64_t app_too_late = 0;
  std::uint64_t mic_pushed = 0;
  std::uint64_t mic_too_late = 0;
};

SoundCounts recording_sound_counts(const std::string& log) {
  SoundCounts counts;
  static const std::regex source(R"((?:: |; )(\S+)(?: \(ended\))? (\d+) frames pushed, \d+ mixed, \d+ lost(?: \((\d+) too late)?)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("[audio] the recording's sound:") == std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), source), end; it != end; ++it) {
      const bool mic = (*it)[1] == "mic";
      const std::uint64_t pushed = std::stoull((*it)[2]);
      const std::uint64_t late = (*it)[3].matched ? std::stoull((*it)[3]) : 0;
      (mic ? counts.mic_pushed : counts.app_pushed) += pushed;
      (mic ? counts.mic_too_late : counts.app_too_late) += late;
    }
  }
  return counts;
}

// Recordings of the app's replay (its supervisor, the chosen buffer mode, sound from the applications and the
// microphone) in cycles: the marker's stream starts at a random moment from 3 s before to 3 s after the
// replay, clips of 5 s are saved 6 s after the start (so they hold the recording's first seconds) and then every
// 12 s, and the replay stops. Counts the clips where the marker flashed without its beep.
bool run_app_sound(const Config& c, const Options& options, bool ram) {
  auto env = open_environment(c, options, false);
  if (!env) return false;
  Settings s = recording_settings(c, options);
  s.buffer_in_ram = ram;
  s.clip_seconds = 5;
  AppState state;
  prepare_replay_state(state, s);
  testing::FakeDesktop desktop;
  App app{state, desktop};

  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> lead(-3.0, 3.0);
  const auto run_for = std::chrono::duration<double>(options.app_sound_minutes * 60);
  const auto started = Clock::now();
  std::size_t clips = 0, lacking = 0, lacking_at_end = 0, silent = 0, failed = 0, cycles = 0, flashes = 0;
  std::vector<double> offsets;
  SoundCounts sound_counts;
  while (Clock::now() - started < run_for) {
    ++cycles;
    const std::size_t log_from = log_text().size();
    const std::size_t lacking_before = lacking;
    double at = lead(random);
    auto marker_after = std::chrono::duration<double>(std::max(at, 0.0));
    if (at < 0) {
      if (!start_marker(*env, options)) return false;
      std::this_thread::sleep_for(std::chrono::duration<double>(-at));
    }
    auto replay_started = Clock::now();
    if (auto r = start_replay(app); !r) {
      std::fprintf(stderr, "the replay did not start: %s\n", r.error().c_str());
      return false;
    }
    if (at >= 0) {
      std::this_thread::sleep_for(marker_after);
      if (!start_marker(*env, options)) return false;
    }
    for (double save_at : {6.0, 18.0, 30.0}) {
      std::this_thread::sleep_until(replay_started + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(save_at)));
      auto saved = save_replay_clip(app, std::nullopt, false);
      if (!saved) {
        ++failed;
        std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
        continue;
      }
      ClipSound sound = clip_sound(saved->clip.path);
      ++clips;
      flashes += sound.flashes;
      if (sound.unheard > 0) ++lacking;
      if (sound.unheard > 0 && sound.unheard == sound.unheard_at_end) ++lacking_at_end;
      if (sound.flashes > 0 && sound.offsets.empty()) ++silent;
      offsets.insert(offsets.end(), sound.offsets.begin(), sound.offsets.end());
      if (std::getenv("ZEMBRA_BENCH_DETAIL") || sound.unheard > 0) {
        std::string seen;
        for (double o : sound.offsets) seen += fmt::format(" {:+.0f}", o * 1000);
        std::fprintf(stderr, "cycle %zu (marker %+.1f s), save at %.0f s: %zu flashes, %zu without their beep; "
                     "offsets (ms):%s%s%s\n", cycles, at, save_at, sound.flashes, sound.unheard, seen.c_str(),
                     sound.unheard > 0 ? "; unheard at" : "", sound.where.c_str());
      }
      std::error_code ec;
      fs::remove(saved->clip.path, ec);
    }
    stop_replay(app);
    stop_marker(*env);
    const SoundCounts counted = recording_sound_counts(log_text().substr(log_from));
    sound_counts.app_pushed += counted.app_pushed;
    sound_counts.app_too_late += counted.app_too_late;
    sound_counts.mic_pushed += counted.mic_pushed;
    sound_counts.mic_too_late += counted.mic_too_late;
    // What the sound threads said of a recording whose clips lacked the application, or that lost sound.
    const bool lost = counted.app_too_late > 0 || counted.mic_too_late > 0;
    if (lacking > lacking_before || lost || std::getenv("ZEMBRA_BENCH_DETAIL")) {
      std::istringstream lines(log_text().substr(log_from));
      std::string line;
      while (std::getline(lines, line)) {
        if (line.find("[audio]") != std::string::npos || line.find("[recorder]") != std::string::npos)
          std::fprintf(stderr, "  %s\n", line.c_str());
      }
    }
  }
  Spread spread = spread_of(offsets);
  std::printf("%-8s %s: %.1f min in %zu recordings, the application's sound started from 3 s before to 3 s after "
              "the replay; %zu clips of 5 s (%zu failed), %zu flashes\n",
              c.name.c_str(), ram ? "RAM " : "disk", std::chrono::duration<double>(Clock::now() - started).count() / 60,
              cycles, clips, failed, flashes);
  std::printf("         clips lacking the application's sound where it played: %zu [goal 0: %s] (of them wholly "
              "silent: %zu; only past the end of the clip's sound, in its last picture: %zu)\n",
              lacking, verdict(lacking == 0), silent, lacking_at_end);
  std::printf("         flash-to-beep over %zu pairs: median %+.0f ms, worst %.0f ms\n", offsets.size(),
              spread.median * 1000, spread.worst * 1000);
  std::printf("         the application's sound frames lost too late: %llu of %llu pushed [goal 0: %s]; the "
              "microphone's: %llu of %llu\n",
              static_cast<unsigned long long>(sound_counts.app_too_late),
              static_cast<unsigned long long>(sound_counts.app_pushed), verdict(sound_counts.app_too_late == 0),
              static_cast<unsigned long long>(sound_counts.mic_too_late),
              static_cast<unsigned long long>(sound_counts.mic_pushed));
  return failed == 0;
}

// ---- A playing application that starts while the capture runs ----

// One start of the marker while the application capture runs, in seconds after the stream's first sound (when
// the server played its first sample): the capture's source added, the first captured frame in its queue, and
// when that frame was played by the server's timing. And, read from the captured sound itself, how much of the
// stream's start is missing from it: the marker plays exact silence for its first half second, then its first
// beep, so a capture that holds every frame from the first has the beep half a second in.
struct StreamStart {
  double first_sound = 0;  // on the monotonic clock
  double launched = 0;  // the marker's start, before its first sound
  double announced = 0;  // the server's first word of a change of the playback streams after the start
  double source = 0;
  double arrived = 0;
  double heard_from = 0;
  double missing = 0;  // seconds of the stream's start not captured
};

constexpr double kMarkerFirstBeep = 0.5;

double clock_seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The queue of the capture of `pid`, once the manager has added its source.
std::shared_ptr<SampleQueue> source_of(SourceList& sources, std::uint32_t pid) {
  std::lock_guard guard(sources.mutex);
  for (const auto& source : sources.sources) {
    if (source.name == std::to_string(pid)) return source.queue;
  }
  return nullptr;
}

// When the server first told of a change of the playback streams since `reset`, on a connection of the bench's
// own.
struct Announcements {
  std::mutex mutex;
  std::optional<Clock::time_point> first;
  void heard() {
    std::lock_guard guard(mutex);
    if (!first) first = Clock::now();
  }
  void reset() {
    std::lock_guard guard(mutex);
    first.reset();
  }
  std::optional<Clock::time_point> get() {
    std::lock_guard guard(mutex);
    return first;
  }
};

// Starts the marker and follows its capture until the first beep is captured.
std::optional<StreamStart> one_stream_start(Environment& env, const Options& options, SourceList& sources,
                                            Announcements& announced) {
  announced.reset();
  const auto launched = Clock::now();
  if (!start_marker(env, options)) return std::nullopt;
  const auto pid = static_cast<std::uint32_t>(env.marker.pid());
  std::optional<Clock::time_point> source_at, arrived_at;
  std::shared_ptr<SampleQueue> queue;
  double first_stamp = 0;
  std::vector<float> captured;  // everything the capture queued, taken as it comes (no mixer runs here)
  std::optional<std::size_t> beep_at;  // the first sound sample captured
  const auto limit = launched + 30s;
  while (!beep_at && Clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
    if (!queue) {
      queue = source_of(sources, pid);
      if (queue) source_at = Clock::now();
      continue;
    }
    std::lock_guard guard(queue->mutex);
    if (queue->pushed_frames == 0) continue;
    if (!arrived_at) {
      arrived_at = Clock::now();
      // The frames pushed so far follow each other; the newest of them was played at newest_at.
      first_stamp = clock_seconds(queue->newest_at) - static_cast<double>(queue->pushed_frames - 1) / kMixRate;
    }
    const std::size_t from = captured.size();
    captured.resize(from + queue->ring.size(), 0.0f);
    queue->ring.take_front_into(captured.data() + from, captured.size() - from, 1.0f);
    for (std::size_t i = from; i < captured.size() && !beep_at; ++i) {
      if (std::abs(captured[i]) > 1e-3f) beep_at = i;
    }
  }
  std::optional<double> first_sound;
  while (!(first_sound = env.marker_log->first_sound()) && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  stop_marker(env);
  auto announced_at = announced.get();
  if (!arrived_at || !beep_at || !first_sound || !announced_at) {
    std::fprintf(stderr, "the marker (pid %u) was %s\n", pid,
                 !first_sound ? "never heard playing"
                 : !arrived_at ? "never captured"
                 : !beep_at    ? "captured without its beep"
                               : "never announced");
    return std::nullopt;
  }
  // The beep's first sample is 0; its second is the first one above the threshold.
  const double frames_before_beep = static_cast<double>(*beep_at / 2) - 1;
  return StreamStart{*first_sound,
                     clock_seconds(launched) - *first_sound,
                     clock_seconds(*announced_at) - *first_sound,
                     clock_seconds(*source_at) - *first_sound,
                     clock_seconds(*arrived_at) - *first_sound,
                     first_stamp - *first_sound,
                     kMarkerFirstBeep - frames_before_beep / kMixRate};
}

std::string median_and_worst(std::vector<double> v) {
  if (v.empty()) return "-";
  return fmt::format("median {:+.3f} s, worst {:+.3f} s", median_of(v), *std::max_element(v.begin(), v.end()));
}

// The application capture as a recorder runs it (the manager and one capture per application, no FFmpeg), on
// the private sound server; the marker starts again and again while it runs, each time a new application, a
// random 1 to 4 s after the capture of the one before it ended.
bool run_stream_start(const Options& options) {
  auto env = open_servers(Config{"stream-start", 320, 180, 30});
  if (!env) return false;
  auto busy = busy_loops(options.busy_loops);  // not pinned here: other programs keeping the machine busy
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  const double load_before = load[0];
  Announcements announced;
  auto watching = audio::connect();
  if (!watching || !audio::watch(**watching, audio::Watch::PlaybackStreams, [&] { announced.heard(); })) {
    std::fprintf(stderr, "cannot watch the sound server\n");
    return false;
  }
  auto sources = std::make_shared<SourceList>();
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  std::jthread manager([&](std::stop_token stop) { app_audio_manager(stop, volumes, sources, AppAudioPeriods{}); });
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> pause(1.0, 4.0);
  std::vector<double> launched, announced_s, source, arrived, heard_from, missing;
  int missed = 0;
  for (int i = 0; i < options.stream_starts; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
    auto start = one_stream_start(*env, options, *sources, announced);
    if (!start) {
      ++missed;
    } else {
      launched.push_back(start->launched);
      announced_s.push_back(start->announced);
      source.push_back(start->source);
      arrived.push_back(start->arrived);
      heard_from.push_back(start->heard_from);
      missing.push_back(start->missing);
      if (std::getenv("ZEMBRA_BENCH_DETAIL")) {
        std::fprintf(stderr,
                     "start %d (first sound at %.3f): launched %+.3f, announced %+.3f, source %+.3f, first frame in "
                     "%+.3f, played %+.3f s; missing %+.3f s\n",
                     i, start->first_sound, start->launched, start->announced, start->source, start->arrived,
                     start->heard_from, start->missing);
      }
    }
    // The manager notices the stream's end and stops its capture: the next start is a new application.
    auto captured = [&] {
      std::lock_guard guard(sources->mutex);
      return !sources->sources.empty();
    };
    const auto until = Clock::now() + 20s;
    while (captured() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  manager.request_stop();
  manager.join();
  ::getloadavg(load, 3);
  std::printf("stream start: %zu starts of the marker (%d ms buffer) while the application capture ran, %d busy "
              "loops, load average %.1f at the start, %.1f at the end; %d not captured\n",
              heard_from.size(), options.app_latency_ms, options.busy_loops, load_before, load[0], missed);
  std::printf("  the stream's start missing from the capture (read from its sound) %s\n",
              median_and_worst(missing).c_str());
  std::printf("  from the stream's first sound (when the server played its first sample):\n");
  std::printf("    its first captured frame was played  %s\n", median_and_worst(heard_from).c_str());
  std::printf("    that frame reached the mixer's queue %s\n", median_and_worst(arrived).c_str());
  std::printf("    the capture's source was added       %s\n", median_and_worst(source).c_str());
  std::printf("    the server announced the stream      %s\n", median_and_worst(announced_s).c_str());
  std::printf("    (the marker was started              %s)\n", median_and_worst(launched).c_str());
  return missed == 0;
}

Options parse(int argc, char** argv) {
  Options options;
  const Config all[] = {{"1080p30", 1920, 1080, 30}, {"720p60", 1280, 720, 60}};
  // A light picture for runs that are about the sound, not the cost: --config 360p30.
  const Config light = {"360p30", 640, 360, 30};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--seconds") options.seconds = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--warmup") options.warmup_seconds = std::max(0, std::atoi(value().c_str()));
    else if (arg == "--clip-seconds") options.clip_seconds = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    else if (arg == "--sync-saves") options.sync_saves = std::max(0, std::atoi(value().c_str()));
    else if (arg == "--sync-minutes") options.sync_minutes = std::max(0.0, std::atof(value().c_str()));
    else if (arg == "--no-bare") options.bare = false;
    else if (arg == "--loaded") options.loaded = true;
    else if (arg == "--launch") options.launch = true;
    else if (arg == "--launch-runs") options.launch_runs = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--app-sound") options.app_sound = true;
    else if (arg == "--app-sound-minutes") options.app_sound_minutes = std::max(0.1, std::atof(value().c_str()));
    else if (arg == "--stream-start") options.stream_start = true;
    else if (arg == "--stream-starts") options.stream_starts = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--busy-loops") options.busy_loops = std::max(0, std::atoi(value().c_str()));
    else if (arg == "--seed") options.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--loaded-minutes") options.loaded_minutes = std::max(0.5, std::atof(value().c_str()));
    else if (arg == "--loaded-saves") options.loaded_saves = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--load-cores") options.load_cores = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--app-latency-ms") options.app_latency_ms = std::max(5, std::atoi(value().c_str()));
    else if (arg == "--config") {
      std::string name = value();
      for (const auto& c : all) {
        if (c.name == name) options.configs.push_back(c);
      }
      if (name == light.name) options.configs.push_back(light);
    } else {
      std::fprintf(stderr,
                   "usage: recorder_bench [--config 1080p30|720p60]... [--seconds N] [--warmup N] [--clip-seconds N] "
                   "[--sync-saves N] [--sync-minutes M] [--app-latency-ms N] [--no-bare]\n"
                   "       recorder_bench --loaded [--config NAME] [--loaded-minutes M] [--loaded-saves N] "
                   "[--load-cores N] [--clip-seconds N]\n"
                   "       recorder_bench --launch [--launch-runs N]\n"
                   "       recorder_bench --app-sound [--config NAME] [--app-sound-minutes M] [--seed N]\n"
                   "       recorder_bench --stream-start [--stream-starts N] [--busy-loops N] [--app-latency-ms N] "
                   "[--seed N]\n");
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
  if (options.loaded) {
    // One configuration, as the app runs, on a busy machine; the default clip length of the app.
    if (options.clip_seconds == 60) options.clip_seconds = 30;
    std::printf("recorder_bench --loaded: %.1f min, a save of %u s every %.1f min\n", options.loaded_minutes,
                options.clip_seconds, options.loaded_minutes / options.loaded_saves);
    bool ok = run_loaded(options.configs.front(), options);
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
  }
  if (options.app_sound) {
    std::printf("recorder_bench --app-sound: %.1f min per buffer mode, seed %u\n", options.app_sound_minutes,
                options.seed);
    const Config& c = options.configs.front();
    bool ok = run_app_sound(c, options, false);
    ok = run_app_sound(c, options, true) && ok;
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
  }
  if (options.stream_start) {
    bool ok = run_stream_start(options);
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
  }
  if (options.launch) {
    bool ok = run_launch(options.configs.front(), options);
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("recorder_bench: %d s per configuration after %d s warm-up, clip length %u s, sound on (one application "
              "playing with a %d ms buffer, microphone on); load average %.1f %.1f %.1f\n",
              options.seconds, options.warmup_seconds, options.clip_seconds, options.app_latency_ms, load[0], load[1],
              load[2]);
  bool ok = true;
  for (const auto& c : options.configs) {
    ok = run_recorder(c, options) && ok;
    if (options.bare) ok = run_bare(c, options) && ok;
  }
  ::getloadavg(load, 3);
  std::printf("load average at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
