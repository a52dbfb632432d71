// FIXME: the full-screen screenshot as far as other areas call it, until it lands.
#pragma once

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// Takes, saves and announces one screenshot; the result says whether it was saved.
Result<void> take_screenshot(App app);

// The screenshot key's thread: one screenshot, its result dropped.
void screenshot_thread(App app);

}  // namespace zembra
