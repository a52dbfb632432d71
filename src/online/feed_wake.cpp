#include "online/feed_wake.h"

#include <condition_variable>
#include <mutex>

namespace zembra {

namespace {

struct Wake {
  std::mutex mutex;
  std::condition_variable changed;
  bool given = false;
};

Wake& feed_wake() {
  static auto* wake = new Wake();  // never destroyed: the poller may wait on it while the process exits
  return *wake;
}

}  // namespace

void signal_feed_wake() {
  Wake& w = feed_wake();
  {
    std::lock_guard guard(w.mutex);
    w.given = true;
  }
  w.changed.notify_all();
}

bool wait_for_feed_wake(std::chrono::milliseconds limit) {
  Wake& w = feed_wake();
  std::unique_lock lock(w.mutex);
  if (!w.changed.wait_for(lock, limit, [&] { return w.given; })) return false;
  w.given = false;
  return true;
}

}  // namespace zembra
