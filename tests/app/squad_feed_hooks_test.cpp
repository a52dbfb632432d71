// The squad feed as the app wires it: an administrator's request to update reaches the app's updater.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/neighbours.h"
#include "fakes/app_fixture.h"
#include "fakes/online_service.h"
#include "integrations/updater.h"
#include "online/feed_wake.h"
#include "online/service.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(SquadFeedHooks, update_now_twice_starts_one_forced_update) {
  OnlineService service;
  set_service_base(service.base());
  AppFixture fx;
  fx.state.token.set(service.token_for("u1"));
  // The flag is process-wide; clearing it keeps an earlier test's state from passing the checks
  // below.
  forced_update_started().store(false);

  // The manifest request of the forced update waits until the test lets it fail.
  std::mutex mutex;
  std::condition_variable changed;
  int manifest_requests = 0;
  bool released = false;
  // Every manifest request counts itself, wakes the test and blocks until released, then fails
  // with a 404 so the forced update ends.
  UpdateGet get = [&](const UpdateRequest&) -> Result<UpdateReply> {
    std::unique_lock lock(mutex);
    ++manifest_requests;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return UpdateReply{404, ""};
  };
  register_app_updater(std::make_shared<const Updater>(
      Updater{fx.app, app_updater_config(service.base()), app_update_services(fx.app, get), UpdateTimings{}}));

  auto polls = [&] { return service.requests("/api/squad/events").size(); };
  auto wait_for_polls = [&](std::size_t n) {
    // At most 600 waits of 50 ms, 30 s in all.
    for (int i = 0; i < 600 && polls() < n; ++i) std::this_thread::sleep_for(50ms);
    return polls() >= n;
  };
  {
    std::jthread feed([&](std::stop_token stop) {
      squad_feed_loop(fx.app, squad_feed_hooks(fx.app), feed_timing(0.02), stop);
    });
    ASSERT_TRUE(wait_for_polls(1));
    service.control("update_now", Json{{"user", "u1"}});
    {
      std::unique_lock lock(mutex);
      // One manifest request means the first forced update is running and held inside it.
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return manifest_requests == 1; }));
    }
    // The second request, while the first update still runs.
    std::size_t before = polls();
    service.control("update_now", Json{{"user", "u1"}});
    // Two polls after the second request give the feed a poll in which it has taken that request
    // in and acted on it.
    ASSERT_TRUE(wait_for_polls(before + 2));
    EXPECT_TRUE(forced_update_started().load());
    {
      std::lock_guard guard(mutex);
      EXPECT_EQ(manifest_requests, 1) << "one forced update at a time";
      released = true;
    }
    changed.notify_all();
    feed.request_stop();
    // Wakes the feed from its wait so it sees the stop; the jthread joins when the block ends.
    signal_feed_wake();
  }
  for (int i = 0; i < 600 && forced_update_started().load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(forced_update_started().load()) << "the update ended and let the next one start";
  // The registered updater captures this test's locals; unregistering keeps later tests from
  // reaching them.
  register_app_updater(nullptr);
}

}  // namespace
}  // namespace zembra::testing
