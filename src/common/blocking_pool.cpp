#include "common/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zembra {

namespace {

// Enough for every request and login a user can start at once; a job beyond it waits rather than failing.
constexpr int kMaxThreads = 128;
constexpr auto kIdleEnd = std::chrono::seconds(20);

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: jobs may still run while the process exits
  return *p;
}

void worker(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.idle;
    bool got = p.wake.wait_for(lock, kIdleEnd, [&] { return !p.jobs.empty(); });
    --p.idle;
    if (!got) {
      --p.threads;
      return;
    }
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held is let go before the thread waits again
    lock.lock();
  }
}

}  // namespace

void run_blocking(std::function<void()> job) {
  Pool& p = pool();
  std::lock_guard guard(p.mutex);
  p.jobs.push_back(std::move(job));
  if (p.idle >= static_cast<int>(p.jobs.size()) || p.threads >= kMaxThreads) {
    p.wake.notify_one();
    return;
  }
  ++p.threads;
  std::thread([&p] { worker(p); }).detach();
}

}  // namespace zembra
