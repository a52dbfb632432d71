#include "app/neighbours.h"

namespace zembra {

void start_squad_feed_loop(App) {}
void start_stats_upload_loop(App) {}
// FIXME: once the online client is here: register_app_updater(std::make_shared<const Updater>(Updater{app,
// app_updater_config(<service base>), app_update_services(app, <its GET>)})) and start_update_check_loop with it
// (integrations/updater.h); until then the update commands answer that updates are not available.
void start_update_check_loop(App) {}

}  // namespace zembra
