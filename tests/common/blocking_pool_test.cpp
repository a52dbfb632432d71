#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/blocking_pool.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;

// Jobs that wait for each other only finish when each got a thread of its own: forty of them, where the
// shared runtime has four threads on a small machine.
TEST(BlockingPool, jobs_that_wait_never_hold_up_one_another) {
  constexpr int kJobs = 40;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < kJobs; ++i) {
    run_blocking([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return started == kJobs; });
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == kJobs; })) << started << " started";
}

}  // namespace
}  // namespace zembra
