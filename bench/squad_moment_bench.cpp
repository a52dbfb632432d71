// A squad moment on the teammate's side: from the moment the service has the event (the contract service takes
// it) to the feed handing it to the save, over the real long poll on loopback. The save itself is the clip
// saver's and is measured by clips_bench. See README.md.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "fakes/desktop_fake.h"
#include "fakes/online_service.h"
#include "capture/recorder.h"
#include "games/game_tracker.h"
#include "measure.h"
#include "online/feed_wake.h"
#include "online/squad.h"
#include "online/squad_feed.h"
#include "online/service.h"

using namespace zembra;
using namespace std::chrono_literals;
using json::Json;
using bench::Clock;

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  zembra::testing::OnlineService service;
  set_service_base(service.base());
  AppState state;
  state.settings.set(default_settings());
  zembra::testing::FakeDesktop desktop;
  App app{state, desktop};
  state.token.set(service.token_for("u1"));
  state.footage.set(std::make_shared<ReplayFootage>());
  if (!squad_create(app)) return 1;
  last_game().set(CacheEntry{"Foo", Clock::now()});

  std::mutex mutex;
  std::condition_variable handed;
  std::optional<Clock::time_point> at;
  FeedHooks hooks;
  hooks.save_moment = [&](SquadEvent) {
    std::lock_guard guard(mutex);
    at = Clock::now();
    handed.notify_all();
  };
  std::jthread feed([&](std::stop_token stop) { squad_feed_loop(app, hooks, FeedTiming{}, stop); });
  // The feed follows the squad once its second poll is held.
  while (service.requests("/api/squad/events").size() < 2) std::this_thread::sleep_for(20ms);

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(300ms);  // the next poll is held by now
    last_game().set(CacheEntry{"Foo", Clock::now()});
    {
      std::lock_guard guard(mutex);
      at.reset();
    }
    auto start = Clock::now();
    // A moment of its own each round: the feed takes a moment once a run.
    service.control("events", Json{{"user", "u1"},
                                   {"events", Json::array({Json{{"moment", "m" + std::to_string(i)}, {"game", "Foo"}, {"seconds", 30},
                                                                {"from", {{"name", "Bob"}}}, {"age_ms", 0}}})}});
    std::unique_lock lock(mutex);
    if (!handed.wait_for(lock, 10s, [&] { return at.has_value(); })) {
      std::fprintf(stderr, "round %d: the moment never reached the save\n", i + 1);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
  }
  feed.request_stop();
  signal_feed_wake();
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("event to save, %d rounds: median %.1f ms, max %.1f ms (goal <= 1000 ms plus the save); load %.1f\n",
              rounds, bench::median(ms), *std::max_element(ms.begin(), ms.end()), load[0]);
  return 0;
}
