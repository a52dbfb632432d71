// A program started as a game or a player would be: not below this process. The app leaves its own process tree
// (its web view's processes and any other child) out of the sound it records, so a test that records sound in its
// own process plays it from outside. A shell starts the program in the background and exits, so the kernel gives
// the program another parent; the program waits for that (until this process closes the shell's input): on a
// busy machine the shell may exit well after the program has opened its sound stream, which the app would then
// rightly have seen as its own. It is ended by its pid when the object goes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/spawn.h"
#include "common/text.h"

namespace zembra::testing {

class OutsideProcess {
 public:
  // The program's standard output is a pipe to this process when the request asks for one (stdout_mode Pipe),
  // else nothing; its standard input and error are nothing. The request's environment and folder are kept.
  static Result<OutsideProcess> start(const proc::SpawnRequest& request) {
    proc::SpawnRequest shell = request;
    shell.program = "sh";
    shell.args = {"-c",
                  R"(exec 3<&0; sh -c 'read -r _ <&3; exec "$0" "$@" 3<&-' "$0" "$@" </dev/null 2>/dev/null & )"
                  R"(echo $! >&2)",
                  request.program.string()};
    shell.args.insert(shell.args.end(), request.args.begin(), request.args.end());
    shell.stdin_mode = proc::Stdio::Pipe;
    shell.stderr_mode = proc::Stdio::Pipe;
    auto started = proc::spawn(shell);
    if (!started) return std::unexpected(started.error());
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(started->stderr_pipe.get(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    started->wait();
    started->stdin_pipe.reset();  // the shell has gone: the program may start
    auto pid = text::parse_u32(text::trim(said));
    if (!pid) return std::unexpected("the shell did not start " + request.program.string());
    OutsideProcess process;
    process.pid_ = static_cast<pid_t>(*pid);
    process.stdout_pipe = std::move(started->stdout_pipe);
    return process;
  }

  OutsideProcess() = default;
  OutsideProcess(OutsideProcess&& other) noexcept
      : stdout_pipe(std::move(other.stdout_pipe)), pid_(std::exchange(other.pid_, -1)) {}
  OutsideProcess& operator=(OutsideProcess&& other) noexcept {
    if (this != &other) {
      end();
      stdout_pipe = std::move(other.stdout_pipe);
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~OutsideProcess() { end(); }

  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Killed now; the system reaps it, since it is not this process's child.
  void end() {
    signal(SIGKILL);
    pid_ = -1;
  }

  proc::UniqueFd stdout_pipe;

 private:
  pid_t pid_ = -1;
};

}  // namespace zembra::testing
