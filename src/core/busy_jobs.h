// The count of running clip jobs (saves, trims, split-screens, shares, downloads, screenshot finishes): the
// updater does not install while one runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace zembra {

inline std::atomic<std::uint64_t>& busy_jobs() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Counts one job for as long as it lives, so every way out of the job gives the count back.
class BusyJob {
 public:
  BusyJob() { ++busy_jobs(); }
  ~BusyJob() { --busy_jobs(); }
  BusyJob(const BusyJob&) = delete;
  BusyJob& operator=(const BusyJob&) = delete;
};

}  // namespace zembra
