// The count of running clip jobs (saves, edits, shares, the finishing of an area screenshot, downloads). The
// updater installs only while it is 0, so a job counts from its start to its end on every path.
#pragma once

#include <atomic>

namespace zembra {

inline std::atomic<int>& busy_jobs() {
  static std::atomic<int> count{0};
  return count;
}

// Counts as one job for as long as it lives.
class BusyJob {
 public:
  BusyJob() { busy_jobs().fetch_add(1); }
  ~BusyJob() { busy_jobs().fetch_sub(1); }
  BusyJob(const BusyJob&) = delete;
  BusyJob& operator=(const BusyJob&) = delete;
};

}  // namespace zembra
