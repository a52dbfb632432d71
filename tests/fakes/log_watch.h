// The lines the app's log gains during a test. The log is opened once per process, so every test of a binary
// shares one folder for it, removed when the process ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/files.h"
#include "core/log.h"

namespace zembra::testing {

class LogWatch {
 public:
  LogWatch() : file_(shared_log_file()) { offset_ = current().size(); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // What was logged since this watch began (or since the last call to take).
  std::string take() {
    std::string all = current();
    std::string fresh = all.size() > offset_ ? all.substr(offset_) : "";
    offset_ = all.size();
    return fresh;
  }

 private:
  struct SharedFolder {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zembra-test-log-" + std::to_string(::getpid()));
    ~SharedFolder() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };

  static std::filesystem::path shared_log_file() {
    static SharedFolder folder;
    if (!log_dir()) init_log(folder.dir);
    return *log_dir() / "zembra.log";
  }

  std::string current() { return files::read_file(file_).value_or(""); }

  std::filesystem::path file_;
  std::size_t offset_ = 0;
};

}  // namespace zembra::testing
