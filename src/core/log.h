// The application log: logs/zembra.log in the local data folder, one line per event, from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zembra {

// Opens the log (rotating a file above 1,000,000 bytes to zembra.old.log first) and installs the fatal-error
// hook. Every failure is ignored: without a file the log is silent.
void init_log(const std::filesystem::path& local_data_dir);

// "YYYY-MM-DD HH:MM:SS message\n", written whole with one write under the log's lock. Dropped before init_log.
// Control characters in the message are written out ("\n" as a backslash and an n), so every entry is one line.
// A log that passes 1,000,000 bytes while the app runs is rotated the same way, so it never grows without bound.
void log_line(std::string_view message);

// While one is alive and active on a thread, that thread's log lines are dropped: for work repeated too often to
// be worth a line each time, which logs a summary instead.
class LogMute {
 public:
  explicit LogMute(bool active);
  ~LogMute();
  LogMute(const LogMute&) = delete;
  LogMute& operator=(const LogMute&) = delete;

 private:
  bool previous_;
};

template <class... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// The log folder once init_log has run.
std::optional<std::filesystem::path> log_dir();

}  // namespace zembra
