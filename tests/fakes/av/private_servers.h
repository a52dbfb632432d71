// Servers of one test's own, so that tests running side by side never hear or see each other: a PulseAudio
// server here, and the X server of fakes/private_display.h. Each points this process at itself (PULSE_SERVER,
// DISPLAY) while it lives, and puts the old value back when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/result.h"
#include "common/spawn.h"
#include "fakes/private_display.h"

namespace zembra::testing {

namespace servers_detail {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sets an environment variable and puts the old value back at the end.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvOverride() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace servers_detail

// A private PulseAudio server (a user instance with its own configuration, no session bus).
class PrivatePulse {
 public:
  // Why a live sound test cannot run here, or nothing.
  static std::optional<std::string> missing_programs() {
    for (const char* program : {"pulseaudio", "pactl", "ffmpeg"}) {
      if (!proc::find_program(program))
        return std::string(program) + " is not installed: the live sound tests start a private PulseAudio server " +
               "(Debian packages pulseaudio, pulseaudio-utils, ffmpeg)";
    }
    return std::nullopt;
  }

  // Starts a server in a new folder named after `name`, loading `modules` (lines of a server script) after its
  // socket.
  static Result<std::unique_ptr<PrivatePulse>> start(const std::string& name, const std::string& modules) {
    namespace fs = servers_detail::fs;
    using namespace std::chrono_literals;
    auto p = std::unique_ptr<PrivatePulse>(new PrivatePulse());
    p->dir_ = fs::temp_directory_path() / ("zembra-pulse-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p->dir_);
    fs::create_directories(p->dir_ / "run");
    fs::permissions(p->dir_ / "run", fs::perms::owner_all);
    std::string socket = (p->dir_ / "native").string();
    std::ofstream(p->dir_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                         << socket << "\n"
                                         << modules;
    // Servers of tests running side by side must not meet on a session bus (they would claim the same name).
    p->env_ = {"HOME=" + p->dir_.string(), "XDG_RUNTIME_DIR=" + (p->dir_ / "run").string(),
               "PULSE_SERVER=unix:" + socket, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zembra-no-bus"};
    p->server_env_.emplace("PULSE_SERVER", "unix:" + socket);
    TRY_VOID(p->launch());
    return p;
  }

  // Ends the server and starts it again under the same address and with the same modules, as a restart of the
  // sound server does; clients of this process keep being pointed at it throughout.
  Result<void> restart() {
    end();
    return launch();
  }

  ~PrivatePulse() {
    end();
    server_env_.reset();
    std::error_code ec;
    servers_detail::fs::remove_all(dir_, ec);
  }

  // The environment a client of this server needs.
  const std::vector<std::string>& env() const { return env_; }
  const std::filesystem::path& dir() const { return dir_; }

  bool pactl(std::vector<std::string> args) const {
    auto out = proc::run({.program = "pactl", .args = std::move(args), .extra_env = env_}, std::chrono::seconds(10));
    return out && out->status.success();
  }
  std::string pactl_output(std::vector<std::string> args) const {
    auto out = proc::run({.program = "pactl", .args = std::move(args), .extra_env = env_}, std::chrono::seconds(10));
    return out ? out->out : "";
  }

 private:
  PrivatePulse() = default;

  Result<void> launch() {
    using namespace std::chrono_literals;
    proc::UniqueFd log(::open((dir_ / "pa.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    server_ = TRY(proc::spawn({.program = "pulseaudio",
                               .args = {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                                        "--use-pid-file=no", "--system=no", "-n", "-F", (dir_ / "server.pa").string(),
                                        "--log-target=stderr"},
                               .stderr_to_fd = log.get(),
                               .extra_env = env_}));
    if (!servers_detail::wait_for([&] { return pactl({"info"}); }, 10s)) {
      return fail("the private PulseAudio server did not come up: " + files::read_file(dir_ / "pa.log").value_or(""));
    }
    return {};
  }

  void end() {
    using namespace std::chrono_literals;
    if (server_.pid() <= 0) return;
    server_.signal(SIGTERM);
    if (!server_.wait_for(3s)) server_.signal(SIGKILL);
    server_.wait();
    server_ = proc::Child();
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
  std::optional<servers_detail::EnvOverride> server_env_;
  proc::Child server_;
};

}  // namespace zembra::testing
