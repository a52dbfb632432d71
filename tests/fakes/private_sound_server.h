// A PulseAudio server of a test's own with one null output, "speakers", as its default: what the app plays
// there is heard on "speakers.monitor" and nowhere else. PULSE_SERVER names it while the object lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"

namespace zembra::testing {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    dir_ = std::filesystem::temp_directory_path() / ("zembra-sound-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "run");
    std::string socket = (dir_ / "native").string();
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
                                      << "\nload-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
                                      << "set-default-sink speakers\n";
    // Servers of tests running side by side must not meet on a session bus.
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "PULSE_SERVER=unix:" + socket,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zembra-no-bus"};
    auto server = proc::spawn({.program = "pulseaudio",
                               .args = {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                                        "--use-pid-file=no", "--system=no", "-n", "-F", (dir_ / "server.pa").string()},
                               .extra_env = env_});
    if (!server) return;
    server_ = std::move(*server);
    for (int i = 0; i < 100 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!up()) return;
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ready_ = true;
  }

  ~PrivateSoundServer() {
    if (ready_) {
      if (previous_) ::setenv("PULSE_SERVER", previous_->c_str(), 1);
      else ::unsetenv("PULSE_SERVER");
    }
    if (server_.pid() > 0) {
      server_.signal(SIGTERM);
      if (!server_.wait_for(std::chrono::seconds(3))) server_.signal(SIGKILL);
      server_.wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  // What a client of this server needs in its environment.
  const std::vector<std::string>& env() const { return env_; }

 private:
  bool up() {
    auto out = proc::run({.program = "pactl", .args = {"info"}, .extra_env = env_}, std::chrono::seconds(5));
    return out && out->status.success();
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
  proc::Child server_;
  std::optional<std::string> previous_;
  bool ready_ = false;
};

}  // namespace zembra::testing
