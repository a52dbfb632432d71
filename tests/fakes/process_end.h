// Whether a process that a test saw started has ended since. A killed process that its new parent has not reaped
// yet still answers kill(pid, 0); it counts as ended once it is a zombie.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/files.h"

namespace zembra::testing {

inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z") != std::string::npos;
}

// Looks every 20 ms, for at most `within` (a signal may take a moment to end a process on a busy machine).
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zembra::testing
