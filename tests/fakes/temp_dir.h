// A fresh folder per test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zembra::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test, with no current test info, the folder is named "zembra".
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "zembra";
    for (char& c : name) {
      // A '/' in a suite or test name would otherwise split the path into nested folders.
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / ("zembra-test-" + std::to_string(::getpid()) + "-" + name);
    // Clears anything an earlier folder of the same name left behind, so the test starts empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Errors are ignored here so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zembra::testing
