// What the capture tests share: a private data folder with the app's log, an application state wired to a
// recording desktop, and helpers to look at FFmpeg children and wait for things.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/monitors.h"
#include "capture/recorder.h"
#include "capture/replay.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/settings.h"
#include "fakes/desktop_fake.h"
#include "platform/folders.h"
#include "platform/monitors.h"

namespace zembra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One private XDG tree per test process, set before any thread starts, with the app's log in it; removed
// when the process exits.
inline const fs::path& test_root() {
  // Never destroyed, so the exit handler below can still read it.
  static const fs::path* root = [] {
    std::string tmpl = (fs::temp_directory_path() / "zembra-capture-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    auto* dir = new fs::path(made);
    ::setenv("XDG_DATA_HOME", (*dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*dir / "config").c_str(), 1);
    fs::create_directories(*dir / "data");
    fs::create_directories(*dir / "config");
    init_log(*folders::local_data());
    proc::ignore_sigpipe();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(test_root(), ec);
    });
    return dir;
  }();
  return *root;
}

inline fs::path local_data_dir() {
  test_root();
  return *folders::local_data();
}

inline fs::path app_buffer_dir() { return local_data_dir() / "buffer"; }

inline fs::path log_path() { return local_data_dir() / "logs" / "zembra.log"; }

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log written from here on.
class LogWatch {
 public:
  LogWatch() {
    test_root();
    std::error_code ec;
    auto size = fs::file_size(log_path(), ec);
    start_ = ec ? 0 : size;
  }
  std::string text() const {
    std::string all = read_text(log_path());
    return all.size() > start_ ? all.substr(start_) : "";
  }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  std::size_t count(std::string_view s) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) ++n;
    return n;
  }

 private:
  std::uintmax_t start_ = 0;
};

// Puts an environment variable back as it was when the scope ends.
class EnvRestore {
 public:
  explicit EnvRestore(std::string name) : name_(std::move(name)) {
    const char* value = std::getenv(name_.c_str());
    if (value) value_ = value;
  }
  ~EnvRestore() {
    if (value_) ::setenv(name_.c_str(), value_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> value_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 50ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Settings for a light recording: the whole (small) test screen at 30 fps, software encoder, no sound.
inline Settings light_settings(bool buffer_in_ram) {
  Settings s;
  s.fps = 30;
  s.resolution = "native";
  s.quality = "low";
  s.monitor = 0;
  s.encoder = "x264";
  s.record_system_audio = false;
  s.record_mic = false;
  s.buffer_in_ram = buffer_in_ram;
  s.clip_seconds = 5;
  s.auto_start = false;
  return s;
}

struct TestApp {
  AppState state;
  FakeDesktop desktop;
  App app{state, desktop};
  std::vector<std::string> tray_texts;
  std::mutex tray_mutex;

  explicit TestApp(Settings settings = light_settings(true)) {
    state.buffer_dir = app_buffer_dir();
    state.settings.set(std::move(settings));
    state.tray_toggle.set([this](const std::string& text) {
      std::lock_guard guard(tray_mutex);
      tray_texts.push_back(text);
    });
  }
  ~TestApp() { stop_replay(app); }

  std::string last_tray_text() {
    std::lock_guard guard(tray_mutex);
    return tray_texts.empty() ? "" : tray_texts.back();
  }
  pid_t ffmpeg_pid() {
    return state.recorder.with_locked(
        [](const RecorderPtr& r) -> pid_t { return r ? r->child.pid() : -1; });
  }
  std::uint64_t chunks_pushed() {
    return state.recorder.with_locked([](const RecorderPtr& r) -> std::uint64_t {
      if (!r || !r->ram) return 0;
      return r->ram->buffer->with_locked([](const RamBufferContents& b) { return b.chunks_pushed; });
    });
  }
};

// A recorder without FFmpeg: a stand-in child (by default a long sleep, which ends on SIGINT) and the
// buffer of the chosen mode, with no threads, for the supervisor and the status to look at.
inline RecorderPtr fake_recorder(const fs::path& buffer_dir, bool ram,
                                               std::vector<std::string> command = {"sleep", "30"}) {
  fs::create_directories(buffer_dir);
  auto recorder = RecorderPtr(new Recorder());
  proc::SpawnRequest request{.program = command.front(), .args = {command.begin() + 1, command.end()}};
  auto child = proc::spawn(request);
  if (!child) std::abort();
  recorder->child = std::move(*child);
  recorder->buffer_dir = buffer_dir;
  recorder->encoder = "x264";
  recorder->monitors = {{640, 360}};
  recorder->footage = std::make_shared<ReplayFootage>();
  if (ram) {
    recorder->ram = RecorderRam{make_ram_buffer(5), std::thread()};
    recorder->footage->ram = recorder->ram->buffer;
  } else {
    recorder->footage->segments_dir = buffer_dir;
  }
  return recorder;
}

// A video packet that opens a keyframe at `pts` (90 kHz) and holds nothing else of use.
inline TsPacket keyframe_packet(std::uint64_t pts) {
  TsPacket p{};
  p.fill(0xAB);
  // Video PID with the payload unit start; an adaptation field with the random access indicator; a PES header
  // with a PTS.
  const std::uint8_t head[] = {kTsSyncByte, 0x41, 0x00, 0x30, 0x01, 0x40, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80,
                               0x80, 0x05};
  std::copy(std::begin(head), std::end(head), p.begin());
  p[15] = static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  p[16] = static_cast<std::uint8_t>(pts >> 22);
  p[17] = static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE));
  p[18] = static_cast<std::uint8_t>(pts >> 7);
  p[19] = static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE));
  return p;
}

// Stores a chunk of `packets` packets that opens with a keyframe at `pts`, as the reader would.
inline void push_keyframe_chunk(RamReplayBuffer& buffer, std::uint64_t pts, std::size_t packets = 50) {
  buffer.with_locked([&](RamBufferContents& b) {
    auto key = keyframe_packet(pts);
    auto chunk = std::make_shared<std::vector<std::uint8_t>>(key.begin(), key.end());
    chunk->resize(188 * packets, 0x47);
    b.chunks.push_back(std::move(chunk));
    ++b.chunks_pushed;
    ++b.video_packets;
    b.newest_pts = pts;
  });
}

// Gives a fake recorder another RAM buffer, and its footage with it.
inline void use_ram_buffer(Recorder& recorder, std::shared_ptr<RamReplayBuffer> buffer) {
  recorder.ram->buffer = buffer;
  recorder.footage->ram = std::move(buffer);
}

// Live tests need an X server: the one DISPLAY names (scripts/test starts one for the suite).
#define REQUIRE_X_DISPLAY()                                                                       \
  do {                                                                                            \
    ::zembra::testing::test_root();                                                               \
    const char* display_name = std::getenv("DISPLAY");                                            \
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display: set DISPLAY (e.g. Xvfb)"; \
    auto monitors_now = ::zembra::display::list_monitors();                                       \
    if (!monitors_now || monitors_now->empty())                                                   \
      GTEST_SKIP() << "the X display " << display_name << " cannot be used for capture";          \
  } while (0)

// Every process whose parent is this process, with its name ("comm") and state letter.
struct ChildProcess {
  pid_t pid = 0;
  std::string name;
  char state = 0;
};
inline std::vector<ChildProcess> child_process_list() {
  std::vector<ChildProcess> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back({pid, stat.substr(open + 1, close - open - 1), state});
  }
  ::closedir(dir);
  return out;
}


// The FFmpeg processes whose parent is this process.
inline std::vector<pid_t> ffmpeg_children() {
  std::vector<pid_t> out;
  for (const auto& c : child_process_list()) {
    if (c.name == "ffmpeg" && c.state != 'Z') out.push_back(c.pid);
  }
  return out;
}

inline bool process_alive(pid_t pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace zembra::testing
