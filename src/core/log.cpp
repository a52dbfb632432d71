#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "common/result.h"
#include "common/time.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotateAboveBytes = 1'000'000;

struct LogFile {
  std::mutex mutex;
  int fd = -1;
  std::optional<fs::path> dir;
};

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

void log_panic(std::string_view report) { log_line(fmt::format("PANIC: {}", report)); }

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
    if (log.fd < 0) log.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    log.dir = dir;
  }
  set_panic_hook(log_panic);
  std::set_terminate(on_terminate);
}

void log_line(std::string_view message) {
  std::string line = fmt::format("{} {}\n", timefmt::local_now("%Y-%m-%d %H:%M:%S"), message);
  LogFile& log = log_file();
  std::lock_guard guard(log.mutex);
  if (log.fd >= 0) write_whole(log.fd, line);
}

std::optional<fs::path> log_dir() {
  LogFile& log = log_file();
  std::lock_guard guard(log.mutex);
  return log.dir;
}

}  // namespace zembra
