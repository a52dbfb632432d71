#include "app/neighbours.h"

#include "core/log.h"
#include "platform/desktop.h"

namespace zembra {

void screenshot_thread(App) { log_line("[screenshot] screenshots are not available in this version"); }

void start_squad_feed_loop(App) {}
void start_stats_upload_loop(App) {}
void start_discord_presence_loop(App) {}
void start_update_check_loop(App) {}
void start_control_endpoint(App) {}

}  // namespace zembra
