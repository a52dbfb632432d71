#include "app/neighbours.h"

#include <memory>

#include "integrations/updater.h"
#include "online/service.h"

namespace zembra {

void start_squad_feed_loop(App) {}

void start_update_check_loop(App app) {
  auto updater = std::make_shared<const Updater>(
      Updater{app, app_updater_config(service_base()), app_update_services(app, fetch_over_https), UpdateTimings{}});
  register_app_updater(updater);
  start_update_check_loop(updater);
}

}  // namespace zembra
