// Child processes: always an argument vector (never a shell), none of the app's descriptors beyond the three
// standard ones it is given, and children that must die with the app started from one long-lived spawner thread,
// since the kernel's parent-death signal follows the thread that started them. A child shares the app's memory
// until it execs (the way posix_spawn starts one), so a start costs the same whatever the app holds: nothing of a
// large replay buffer is copied.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra::proc {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

struct SpawnRequest {
  std::filesystem::path program = {};  // searched on PATH when it holds no "/"
  std::vector<std::string> args = {};  // after the program name
  std::optional<std::filesystem::path> working_dir = {};
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  int stderr_to_fd = -1;  // when set, standard error goes to this descriptor (stderr_mode is ignored)
  bool die_with_app = true;
  std::vector<std::string> extra_env = {};  // "NAME=value" entries added to the app's environment
  std::optional<mode_t> umask = {};          // the child's file creation mask, when it must differ from the app's
  // Starts the program below a keeper: a process of the app's own that stays the parent of everything the
  // program starts, however it detaches (a session or group of its own, a parent that went), until the last of
  // it has ended. The Child is then the keeper: it ends only once nothing is left below it, and
  // `wait_kept_program` tells the program's own end. A keeper cannot exec, so it is a copy of the app (its pages
  // shared until written, which it hardly does). When the app ends, however it ends, or lets go of the Child
  // (`end_kept`, or destroying it), the keeper kills everything below it and then goes. Only a keeper that is
  // itself killed (by the user) leaves what the program started to init; the program still dies with it.
  bool keeper = false;
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// A running or ended child. Destroying one that was never waited for kills and reaps it (a keeper: ends it with
// everything below it, see `end_kept`).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }

  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  UniqueFd keeper_report;  // a keeper's: where it tells how its program ended
  UniqueFd keeper_hold;    // a keeper's: only the app holds it, and the keeper ends all it keeps once it closes

  // Whether it has ended, without waiting; reaps it when it has.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  void signal(int sig);
  // Sends `sig` to the child's whole process group (every child starts one of its own), which takes what it
  // started along, unless those moved to a group of their own.
  void signal_group(int sig);

 private:
  friend Result<Child> spawn(const SpawnRequest&);
  friend struct ChildAccess;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// "could not start" errors carry the system's message, e.g. "No such file or directory (os error 2)".
Result<Child> spawn(const SpawnRequest& request);

// Lets go of a keeper: it kills its program and everything below it, wherever that moved, then ends and is
// reaped here. One that cannot finish within a while (what is below it keeps starting processes) is killed, and
// what remains goes to init.
void end_kept(Child& keeper);

// How the program below a keeper ended, once it has, within `limit`; none when it still runs.
std::optional<ExitStatus> wait_kept_program(Child& keeper, std::chrono::milliseconds limit);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to the end collecting standard output and error (pipes are forced). With a limit, a child that runs
// longer is killed with everything in its process group (a program it started that holds the pipes open, or
// would outlive the app), and the call fails with "timed out". `on_output`, when given, also sees each piece of standard
// output as it arrives (a program's progress report, say).
Result<Output> run(SpawnRequest request, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                   const std::function<void(std::string_view)>& on_output = {});

// Starts a program the app does not wait for (a file manager, a browser); it is reaped in the background.
Result<void> launch_detached(SpawnRequest request);

// The path `program` resolves to on PATH, if any.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the app.
void ignore_sigpipe();

}  // namespace zembra::proc
