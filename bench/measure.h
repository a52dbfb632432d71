// What the benchmarks measure with: elapsed time, medians, and this process's resident memory and its peak.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zembra::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A field of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM" (the peak since the last reset).
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// A field of /proc/<pid>/smaps_rollup in KiB, -1 when it cannot be read. "Pss" is the process's share of the
// memory it maps: a page shared by n processes (FFmpeg's libraries, used by the app and its FFmpeg alike) counts
// 1/n, where "Rss" counts it whole in each.
inline long smaps_rollup_kib(const std::string& field, const std::string& pid = "self") {
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The load average over 1, 5 and 15 minutes, as "6.1 5.9 4.2".
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

// Starts the peak (VmHWM) over from the resident size now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zembra::bench
