// The loops of the areas that build on the core, started with what they need of the rest of the app (the squad
// feed and the updater).
#pragma once

#include <filesystem>

#include "core/app_state.h"
#include "core/settings.h"
#include "online/squad_feed.h"

namespace zembra {

// Squad feed and updates. The feed saves a teammate's moment through the clip library and starts the forced
// update through the app's updater.
FeedHooks squad_feed_hooks(App app);
void start_squad_feed_loop(App app);
void start_update_check_loop(App app);

}  // namespace zembra
