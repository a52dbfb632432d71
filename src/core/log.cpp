#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "common/result.h"
#include "common/text.h"
#include "common/time.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotateAboveBytes = 1'000'000;

struct LogFile {
  std::mutex mutex;
  int fd = -1;
  std::uintmax_t size = 0;  // of the open file, as written
  std::optional<fs::path> dir;
};

thread_local bool muted = false;

int open_log_file(const fs::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// With the log's lock held: the full file becomes zembra.old.log (replacing the one before) and a new one starts.
void rotate(LogFile& log) {
  if (!log.dir) return;
  fs::path file = *log.dir / "zembra.log";
  std::error_code ec;
  fs::rename(file, *log.dir / "zembra.old.log", ec);
  int fd = open_log_file(file);
  if (fd < 0) return;  // keep writing where we were
  ::close(log.fd);
  log.fd = fd;
  log.size = 0;
}

LogFile& log_file() {
  static LogFile* file = new LogFile();  // never destroyed: threads may log during exit
  return *file;
}

void write_whole(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The whole line goes to the file with one write under the log's lock.
void write_line(std::string_view message) {
  std::string line = fmt::format("{} {}\n", timefmt::local_now("%Y-%m-%d %H:%M:%S"), message);
  LogFile& log = log_file();
  std::lock_guard guard(log.mutex);
  if (log.fd < 0) return;
  // Rotated as at start-up: a file that has passed the size is moved aside before the next line.
  if (log.size > kRotateAboveBytes) rotate(log);
  write_whole(log.fd, line);
  log.size += line.size();
}

// The one entry that may span several lines: the report of the failure that ends the app.
void log_panic(std::string_view report) {
  muted = false;  // a failure that ends the app is always told
  write_line(fmt::format("PANIC: {}", report));
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = fmt::format("terminate called after an exception: {}", e.what());
    } catch (...) {
      message = "terminate called after an unknown exception";
    }
  }
  fatal(message);
}

}  // namespace

void init_log(const fs::path& local_data_dir) {
  fs::path dir = local_data_dir / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / "zembra.log";
  auto size = fs::file_size(file, ec);
  if (!ec && size > kRotateAboveBytes) fs::rename(file, dir / "zembra.old.log", ec);

  LogFile& log = log_file();
  {
    std::lock_guard guard(log.mutex);
    if (log.fd < 0) {
      log.fd = open_log_file(file);
      log.size = fs::file_size(file, ec);
      if (ec) log.size = 0;
    }
    log.dir = dir;
  }
  set_panic_hook(log_panic);
  std::set_terminate(on_terminate);
}

void log_line(std::string_view message) {
  if (muted) return;
  // Names of files, games and pages end up in messages: none of them may start a line of its own.
  write_line(text::escape_controls(message));
}

LogMute::LogMute(bool active) : previous_(muted) { muted = muted || active; }

LogMute::~LogMute() { muted = previous_; }

std::optional<fs::path> log_dir() {
  LogFile& log = log_file();
  std::lock_guard guard(log.mutex);
  return log.dir;
}

}  // namespace zembra
