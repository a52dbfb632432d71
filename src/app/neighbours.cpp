/*
 * Connects the squad feed and the update checker to the rest of the app. The feed's hooks save a
 * teammate's moment through the clip library and start a forced update through whatever updater
 * `app_updater()` returns. `start_update_check_loop` builds that updater, registers it, then
 * starts checking, so a forced update asked for earlier has to wait for the registration.
 */
#include "app/neighbours.h"

#include <chrono>
#include <memory>
#include <thread>

#include "clips/save_requests.h"
#include "core/log.h"
#include "integrations/updater.h"
#include "online/service.h"
#include "online/squad_feed.h"

namespace zembra {

FeedHooks squad_feed_hooks(App app) {
  FeedHooks hooks;
  hooks.save_moment = [app](SquadEvent event) { save_squad_moment(app, std::move(event)); };
  hooks.start_forced_update = [] {
    if (auto updater = app_updater()) {
      start_forced_update(updater);
      return;
    }
    // The updater is registered a moment after the feed starts, and the service asks only once.
    std::thread([] {
      // Polls every 100 ms up to 600 times, about 60 s in all, then gives up and only logs.
      for (int i = 0; i < 600 && !app_updater(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto updater = app_updater()) {
        start_forced_update(updater);
      } else {
        log_line("[updates] an update was asked for, but updates are not available");
      }
    }).detach();
  };
  return hooks;
}

void start_squad_feed_loop(App app) {
  start_squad_feed_loop(app, squad_feed_hooks(app), feed_timing(test_time_scale()));
}

void start_update_check_loop(App app) {
  auto updater = std::make_shared<const Updater>(
      Updater{app, app_updater_config(service_base()), app_update_services(app, fetch_over_https), UpdateTimings{}});
  register_app_updater(updater);
  start_update_check_loop(updater);
}

}  // namespace zembra
