// Services of the areas that build on the core and have not landed yet (the squad feed and the updater).
// Each stands here with the signature the core calls; until its area lands it does the least that keeps the
// core's behaviour right (a background loop is not started).
#pragma once

#include <filesystem>

#include "core/app_state.h"
#include "core/settings.h"

namespace zembra {

// Squad feed and updates.
void start_squad_feed_loop(App app);
void start_update_check_loop(App app);

}  // namespace zembra
