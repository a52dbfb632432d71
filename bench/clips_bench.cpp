// What saving and listing clips cost: the save from the RAM and the disk buffer against a bare FFmpeg remux of
// the same bytes, the app's memory while it saves, and list_clips over a large library. See README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/disk_buffer.h"
#include "capture/ram_buffer.h"
#include "capture/recorder.h"
#include "capture/replay.h"
#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "clips/replay_save.h"
#include "clips/thumbnail.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "core/log.h"
#include "fakes/desktop_fake.h"
#include "fakes/recorder_encoding.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run_or_die(const std::vector<std::string>& args) {
  auto out = proc::run(proc::SpawnRequest{.program = "ffmpeg", .args = args}, std::chrono::minutes(10));
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// `seconds` of a moving 1080p picture at `fps` with three sound tracks, as the recorder encodes it, written as one
// MPEG-TS stream with the recorder's PIDs and as one-second segments.
void make_recording(const fs::path& dir, int seconds, int fps) {
  std::string d = std::to_string(seconds);
  std::vector<std::string> base = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   fmt::format("testsrc2=s=1920x1080:r={}:d={}", fps, d), "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000:d=" + d, "-filter_complex",
                                   "[1:a]aformat=channel_layouts=stereo,asplit=3[a][b][c]", "-map", "0:v", "-map",
                                   "[a]", "-map", "[b]", "-map", "[c]"};
  auto enc = testing::recorder_encoding_args(1920, 1080, "medium");
  base.insert(base.end(), enc.begin(), enc.end());
  auto stream = base;
  stream.insert(stream.end(), {"-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100",
                               (dir / "stream.ts").string()});
  auto segments = base;
  fs::create_directories(dir / "segments");
  segments.insert(segments.end(), {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                                   "-segment_format_options", "mpegts_flags=+initial_discontinuity",
                                   (dir / "segments" / "seg_%06d.ts").string()});
  run_or_die(stream);
  run_or_die(segments);
  // The disk buffer as a save finds it while FFmpeg writes: the newest segment two thirds written, cut in the
  // middle of a packet.
  fs::create_directories(dir / "writing");
  for (const auto& e : list_segments(dir / "segments")) fs::copy_file(e.path, dir / "writing" / e.path.filename());
  fs::path newest = list_segments(dir / "writing").back().path;
  fs::resize_file(newest, fs::file_size(newest) * 2 / 3 + 77);
}

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The process's proportional share of its memory (/proc/self/smaps_rollup "Pss"): a library page it shares with
// another process (the FFmpeg program) counts in part.
std::size_t pss_bytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

// Samples the resident memory every 2 ms while it lives.
class PeakRss {
 public:
  PeakRss() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~PeakRss() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

// When a file got its name, from its status change time (a rename sets it; the kernel's clock ticks in a few
// milliseconds), after `start`. Read from the file itself, it does not depend on a watching thread getting a core
// on a busy machine.
double ms_until_named(std::chrono::system_clock::time_point start, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "missing: %s\n", file.c_str());
    std::exit(1);
  }
  auto named = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return std::chrono::duration<double, std::milli>(named - start).count();
}

enum class Buffer { Ram, DiskEnded, DiskWriting };

const char* buffer_name(Buffer b) {
  return b == Buffer::Ram ? "RAM" : b == Buffer::DiskEnded ? "disk, recording ended" : "disk, segment being written";
}

RecorderPtr bench_recorder(const fs::path& buffer_dir, std::shared_ptr<RamReplayBuffer> ram, bool writing) {
  auto recorder = RecorderPtr(new Recorder());
  auto spawned = proc::spawn(proc::SpawnRequest{.program = "sleep", .args = {"600"}});
  if (!spawned) std::exit(1);
  recorder->child = std::move(*spawned);
  recorder->buffer_dir = buffer_dir;
  recorder->encoder = "x264";
  recorder->six_channels = true;
  recorder->footage = std::make_shared<ReplayFootage>();
  recorder->footage->six_channels = true;
  recorder->footage->ram = ram;
  recorder->footage->segments_dir = buffer_dir;
  recorder->footage->writing = writing;
  if (ram) recorder->ram = RecorderRam{std::move(ram), std::thread()};
  return recorder;
}

struct SaveFigures {
  std::vector<double> placed_ms, thumb_ms, saved_ms;  // the save in the app
  std::vector<double> program_placed_ms, program_saved_ms;  // the same save with the FFmpeg program
  std::vector<double> ffmpeg_floor_ms, cp_floor_ms;
  std::size_t rss_before = 0, rss_peak = 0;
  std::size_t pss_before = 0;
  std::size_t rss_first_before = 0;  // before the first save of the process, which loads the libraries' code
  double first_placed_ms = 0, first_saved_ms = 0;
  double warm_up_ms = -1;         // the app's warm-up before the first save, when this run made it
  std::size_t warm_up_rss = 0;    // the resident memory it added
  std::size_t clip_bytes = 0;
};

// The floor: a bare FFmpeg copying the same bytes into an MP4, from its start to its end.
double ram_floor(const RamSnapshot& snap, const fs::path& out) {
  auto start = Clock::now();
  auto child = proc::spawn(proc::SpawnRequest{
      .program = "ffmpeg",
      .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "mpegts", "-i", "pipe:0", "-map", "0", "-c", "copy",
               "-movflags", "+faststart", "-f", "mp4", out.string()},
      .stdin_mode = proc::Stdio::Pipe});
  if (!child) std::exit(1);
  auto write_all = [&](const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(child->stdin_pipe.get(), p, n);
      if (w <= 0) std::exit(1);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  write_all(snap.pat.data(), snap.pat.size());
  write_all(snap.pmt.data(), snap.pmt.size());
  for (const auto& c : snap.chunks) write_all(c->data(), c->size());
  write_all(snap.current->data(), snap.current->size());
  child->stdin_pipe.reset();
  child->wait();
  return ms_since(start, Clock::now());
}

// The newest `seconds` segments of the folder, as FFmpeg's concat protocol names them.
std::string concat_input(const fs::path& segments, std::uint32_t seconds) {
  auto list = list_segments(segments);
  std::string input = "concat:";
  for (std::size_t i = list.size() - std::min<std::size_t>(seconds, list.size()); i < list.size(); ++i) {
    if (input.size() > 7) input += '|';
    input += list[i].path.filename().string();
  }
  return input;
}

double disk_floor(const fs::path& segments, std::uint32_t seconds, const fs::path& out) {
  auto start = Clock::now();
  auto out_run = proc::run(proc::SpawnRequest{
      .program = "ffmpeg",
      .args = {"-hide_banner", "-loglevel", "error", "-y", "-i", concat_input(segments, seconds), "-map", "0", "-c",
               "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart", "-f", "mp4", out.string()},
      .working_dir = segments});
  if (!out_run || !out_run->status.success()) std::exit(1);
  return ms_since(start, Clock::now());
}

// The other floor: `cp` of a file of as many bytes as the clip, into the clips folder's file system.
double cp_floor(const fs::path& source, const fs::path& out) {
  auto start = Clock::now();
  auto run = proc::run(proc::SpawnRequest{.program = "cp", .args = {source.string(), out.string()}});
  if (!run || !run->status.success()) std::exit(1);
  return ms_since(start, Clock::now());
}

struct SaveRun {
  double placed_ms = 0, thumb_ms = 0, saved_ms = 0;
  std::size_t bytes = 0;
};

SaveRun timed_save(App app, const fs::path& clips, std::atomic<Clock::rep>& saved_at, PeakRss* peak) {
  last_save().set(std::nullopt);
  auto wall_start = std::chrono::system_clock::now();
  auto start = Clock::now();
  auto saved = save_replay_clip(app, std::nullopt, false);
  if (peak) peak->stop();
  if (!saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
    std::exit(1);
  }
  double placed = ms_until_named(wall_start, saved->clip.path);
  SaveRun run{.placed_ms = placed, .thumb_ms = ms_until_named(wall_start, thumbnail_path(saved->clip.path)) - placed,
              .saved_ms = ms_since(start, Clock::time_point(Clock::duration(saved_at.load()))),
              .bytes = static_cast<std::size_t>(fs::file_size(saved->clip.path))};
  fs::remove_all(clips);
  return run;
}

SaveFigures bench_saves(const fs::path& work, Buffer mode, int runs, bool warm_up) {
  SaveFigures f;
  testing::FakeDesktop desktop;
  std::atomic<Clock::rep> saved_at{0};
  desktop.add_event_listener([&](const std::string& event, const std::string&) {
    if (event == "clip-saved") saved_at = Clock::now().time_since_epoch().count();
  });
  AppState state;
  state.data_dir = work / "data";
  fs::create_directories(state.data_dir);
  Settings s;
  s.clip_seconds = 30;
  s.clip_sound = "off";
  s.output_dir = work / "clips";
  state.settings.set(s);
  state.clips.set(load_clip_store(state.data_dir));
  App app{state, desktop};

  const bool ram = mode == Buffer::Ram;
  const fs::path segments = work / (mode == Buffer::DiskWriting ? "writing" : "segments");
  std::shared_ptr<RamReplayBuffer> buffer;
  if (ram) {
    buffer = make_ram_buffer(1000);
    TsReader reader(buffer);
    std::ifstream in(work / "stream.ts", std::ios::binary);
    std::vector<std::uint8_t> block(1 << 20);
    while (in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) || in.gcount()) {
      reader.feed(std::span(block.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  fill_recorder_slot(app, bench_recorder(segments, buffer, mode != Buffer::DiskEnded));
  // The cp floor copies a file the size of the save's input.
  fs::path cp_source = work / "cp-source";
  {
    std::size_t input_bytes = 0;
    if (ram) {
      auto snap = snapshot_newest_seconds(*buffer, 30);
      for (const auto& c : snap->chunks) input_bytes += c->size();
      input_bytes += snap->current->size();
    } else {
      auto list = list_segments(segments);
      for (std::size_t i = list.size() - std::min<std::size_t>(31, list.size()); i < list.size(); ++i) {
        input_bytes += fs::file_size(list[i].path);
      }
    }
    std::ofstream(cp_source, std::ios::binary) << std::string(input_bytes, '\x47');
  }
  // As the app does soon after it starts (unless --no-warm-up): the save's work once, ahead, in memory.
  static bool warmed = false;
  if (warm_up && !warmed) {
    warmed = true;
    const std::size_t before = rss_bytes();
    const auto start = Clock::now();
    if (!warm_up_saves(app)) {
      std::fprintf(stderr, "the warm-up did not run\n");
      std::exit(1);
    }
    f.warm_up_ms = ms_since(start, Clock::now());
    f.warm_up_rss = rss_bytes() - before;
  }
  // The first save of the process pays once for the libraries' code and tables (unless the warm-up did); it is
  // shown apart.
  f.rss_first_before = rss_bytes();
  auto first = timed_save(app, s.output_dir, saved_at, nullptr);
  f.first_placed_ms = first.placed_ms;
  f.first_saved_ms = first.saved_ms;
  f.rss_before = rss_bytes();
  f.pss_before = pss_bytes();
  auto floors = [&] {
    // A new file each time, as the save writes one: replacing the last run's output costs time of its own.
    fs::remove(work / "floor.mp4");
    f.ffmpeg_floor_ms.push_back(ram ? ram_floor(*snapshot_newest_seconds(*buffer, 30), work / "floor.mp4")
                                    : disk_floor(segments, 31, work / "floor.mp4"));
    fs::create_directories(s.output_dir);
    f.cp_floor_ms.push_back(cp_floor(cp_source, s.output_dir / "cp-floor"));
    fs::remove_all(s.output_dir);
  };
  for (int i = 0; i < runs; ++i) {
    // They take turns going first, so none always meets the others' writes still on their way to disk.
    if (i % 2 == 0) floors();
    {
      PeakRss peak;
      auto run = timed_save(app, s.output_dir, saved_at, &peak);
      f.rss_peak = std::max(f.rss_peak, peak.stop());
      f.placed_ms.push_back(run.placed_ms);
      f.thumb_ms.push_back(run.thumb_ms);
      f.saved_ms.push_back(run.saved_ms);
      f.clip_bytes = run.bytes;
    }
    set_clip_writer(ClipWriter::Program);
    auto program = timed_save(app, s.output_dir, saved_at, nullptr);
    set_clip_writer(ClipWriter::InProcess);
    f.program_placed_ms.push_back(program.placed_ms);
    f.program_saved_ms.push_back(program.saved_ms);
    if (i % 2 == 1) floors();
  }
  fill_recorder_slot(app, nullptr);
  fs::remove(cp_source);
  return f;
}

void print_saves(const char* config, Buffer mode, const SaveFigures& f) {
  const double goal_placed = mode == Buffer::Ram ? 100 : 200;
  double placed = median(f.placed_ms), saved = median(f.saved_ms), thumb = median(f.thumb_ms);
  double ffmpeg_floor = median(f.ffmpeg_floor_ms), cp_floor = median(f.cp_floor_ms);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%s buffer, 30 s clip at %s, %.1f MB (median of %zu; load average %.1f %.1f %.1f):\n",
              buffer_name(mode), config, f.clip_bytes / 1e6, f.placed_ms.size(), load[0], load[1], load[2]);
  std::printf("  request -> MP4 in place            %8.1f ms   goal <= %.0f ms: %s\n", placed, goal_placed,
              placed <= goal_placed ? "met" : "MISSED");
  std::printf("  MP4 in place -> thumbnail in place %8.1f ms\n", thumb);
  std::printf("  request -> \"clip-saved\"            %8.1f ms   goal <= 300 ms: %s\n", saved,
              saved <= 300 ? "met" : "MISSED");
  std::printf("  floor: cp of as many bytes         %8.1f ms   MP4 in place / cp: %.2f\n", cp_floor, placed / cp_floor);
  std::printf("  floor: ffmpeg -c copy +faststart   %8.1f ms   MP4 in place / ffmpeg: %.2f\n", ffmpeg_floor,
              placed / ffmpeg_floor);
  std::printf("  with the ffmpeg program (fallback) %8.1f ms MP4 in place, %.1f ms \"clip-saved\" (%.2f x ffmpeg)\n",
              median(f.program_placed_ms), median(f.program_saved_ms), median(f.program_placed_ms) / ffmpeg_floor);
  std::printf("  the process's first save            %8.1f ms MP4 in place, %.1f ms \"clip-saved\", +%.1f MB resident "
              "(the libraries' code and tables, once)\n",
              f.first_placed_ms, f.first_saved_ms, (static_cast<double>(f.rss_before) - f.rss_first_before) / 1e6);
  if (f.warm_up_ms >= 0) {
    std::printf("  the app's warm-up before it         %8.1f ms, +%.1f MB resident (on a background thread, lowest priority)\n",
                f.warm_up_ms, f.warm_up_rss / 1e6);
  }
  double grow = 100.0 * (static_cast<double>(f.rss_peak) / static_cast<double>(f.rss_before) - 1);
  std::printf("  app RSS before / peak              %6.1f / %6.1f MB (+%.1f %%)   goal <= +10 %%: %s; PSS before %.1f MB\n",
              f.rss_before / 1e6, f.rss_peak / 1e6, grow, grow <= 10 ? "met" : "MISSED", f.pss_before / 1e6);
  std::fflush(stdout);
}

void bench_listing(const fs::path& work, int count) {
  fs::path folder = work / "library";
  fs::path sample = work / "sample.mp4";
  run_or_die({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2", "-f",
              "lavfi", "-i", "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags",
              "+faststart", sample.string()});
  AppState state;
  testing::FakeDesktop desktop;
  state.data_dir = work / "list-data";
  fs::create_directories(state.data_dir);
  Settings s;
  s.output_dir = folder;
  state.settings.set(s);
  ClipStore store = load_clip_store(state.data_dir);
  // Ten game folders and the top level, a thumbnail for every other clip, some favourites and games.
  for (int i = 0; i < count; ++i) {
    fs::path dir = i % 11 == 0 ? folder : folder / fmt::format("Game {}", i % 11);
    fs::create_directories(dir / ".thumbs");
    fs::path clip = dir / fmt::format("Clip 2026-01-01 10-{:02}-{:02} {}.mp4", (i / 60) % 60, i % 60, i);
    fs::copy_file(sample, clip, fs::copy_options::overwrite_existing);
    if (i % 2 == 0) fs::copy_file(sample, thumbnail_path(clip), fs::copy_options::overwrite_existing);
    if (i % 7 == 0) store.favorites.insert(clip.filename().string());
    if (i % 3 == 0) store.games[clip.filename().string()] = fmt::format("Game {}", i % 11);
  }
  state.clips.set(std::move(store));
  App app{state, desktop};

  // Cold: the clips' pages are dropped from the page cache first (their inodes stay cached).
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
  auto start = Clock::now();
  auto cold = list_clips_command(app);
  double cold_ms = ms_since(start, Clock::now());
  std::vector<double> warm;
  for (int i = 0; i < 10; ++i) {
    start = Clock::now();
    auto listed = list_clips_command(app);
    warm.push_back(ms_since(start, Clock::now()));
  }
  std::printf("list_clips over %d clips (%zu bytes of JSON):\n", count, cold ? cold->size() : 0);
  std::printf("  cold (file pages evicted) %8.1f ms\n", cold_ms);
  std::printf("  warm (median of 10)       %8.1f ms   goal < 300 ms: %s\n", median(warm),
              median(warm) < 300 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int clips = 1000;
  std::vector<int> rates;
  bool warm_up = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-warm-up") {
      warm_up = false;
      continue;
    }
    if (i + 1 >= argc) break;
    int value = std::atoi(argv[++i]);
    if (a == "--runs") runs = value;
    if (a == "--clips") clips = value;
    if (a == "--fps") rates.push_back(value);
  }
  if (rates.empty()) rates = {30, 60};
  proc::ignore_sigpipe();
  char tmpl[] = "/tmp/zembra-clips-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;
  init_log(work / "data");
  for (int fps : rates) {
    std::string config = fmt::format("1080p{}", fps);
    fs::path dir = work / config;
    fs::create_directories(dir);
    std::printf("making a 32 s %s recording with three sound tracks...\n", config.c_str());
    std::fflush(stdout);
    make_recording(dir, 32, fps);
    for (Buffer mode : {Buffer::Ram, Buffer::DiskWriting, Buffer::DiskEnded}) {
      print_saves(config.c_str(), mode, bench_saves(dir, mode, runs, warm_up));
    }
    fs::remove_all(dir);
  }
  if (auto dir = log_dir()) {
    std::ifstream log(*dir / "zembra.log");
    std::string line;
    int fell_back = 0;
    while (std::getline(log, line)) fell_back += line.find("the ffmpeg program") != std::string::npos;
    std::printf("in-app copies or thumbnails that fell back to the ffmpeg program: %d\n", fell_back);
  }
  bench_listing(work, clips);
  fs::remove_all(work);
  return 0;
}
