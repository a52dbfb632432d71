// The app log of a test binary: opened once in a folder of its own, read back by the tests that look for a line.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "core/log.h"

namespace zembra::testing {

inline const std::filesystem::path& test_log_folder() {
  static const std::filesystem::path folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("zembra-integrations-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    init_log(dir);
    static const auto* const leftover = new std::filesystem::path(dir);  // outlives every static
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*leftover, ec);
    });
    return dir;
  }();
  return folder;
}

inline std::string test_log() {
  return files::read_file(test_log_folder() / "logs" / "zembra.log").value_or("");
}

}  // namespace zembra::testing
