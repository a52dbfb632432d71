/*
 * Checks that fatal runs the cleanups registered with add_panic_cleanup before the process dies.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/result.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps concurrent test runs on separate marker files.
fs::path marker() { return fs::temp_directory_path() / ("zembra-panic-cleanup-" + std::to_string(::getpid())); }

TEST(Panic, the_registered_cleanups_run_before_the_process_ends) {
  fs::path file = marker();
  fs::remove(file);
  ::setenv("ZEMBRA_TEST_MARKER", file.c_str(), 1);
  // The death-test child inherits the environment, so the cleanup lambda, which captures nothing,
  // finds the marker path there.
  EXPECT_DEATH(
      {
        add_panic_cleanup([] { std::ofstream(std::getenv("ZEMBRA_TEST_MARKER")) << "ran"; });
        fatal("a broken invariant");
      },
      "a broken invariant");
  EXPECT_TRUE(fs::exists(file)) << "the cleanup did not run";
  fs::remove(file);
}

}  // namespace
}  // namespace zembra
