// A small file system of a test's own, for the cases a real disk cannot be made to show on demand: full, or
// read-only. The check runs in a child process with a mount namespace of its own (as root, or through a user
// namespace), so the mount is never seen outside it and goes away with the child.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zembra::testing {

enum class Tmpfs { Full, ReadOnly };

namespace detail {

inline bool write_proc(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace whose mounts stay private to this process.
inline std::string enter_private_mounts() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "the user namespace could not be mapped";
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  return "";
}

// Fills the file system holding `dir` to the last byte.
inline void fill(const std::filesystem::path& dir) {
  int fd = ::open((dir / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  while (::write(fd, block, 1) > 0) {
  }
  ::close(fd);
}

}  // namespace detail

struct TmpfsOutcome {
  bool mounted = false;
  std::string report;  // why it could not be mounted, or what `check` returned ("" when all was well)
};

// Mounts a 64 KiB tmpfs on `dir` (an empty folder) in a child process, lets `prepare` put files there, makes the
// file system full or read-only, and runs `check`, which returns "" or what went wrong.
inline TmpfsOutcome with_small_tmpfs(const std::filesystem::path& dir, Tmpfs state,
                                     const std::function<void(const std::filesystem::path&)>& prepare,
                                     const std::function<std::string()>& check) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report = detail::enter_private_mounts();
    char mounted = '0';
    if (report.empty() && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      report = std::string("mount: ") + std::strerror(errno);
    }
    if (report.empty()) {
      mounted = '1';
      prepare(dir);
      if (state == Tmpfs::Full) detail::fill(dir);
      if (state == Tmpfs::ReadOnly && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        report = std::string("remount read-only: ") + std::strerror(errno);
      } else {
        report = check();
      }
    }
    std::string message = mounted + report;
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (message.empty()) return {true, "the child process ended without a report"};
  return {message[0] == '1', message.substr(1)};
}

}  // namespace zembra::testing
