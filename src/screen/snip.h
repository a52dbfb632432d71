// FIXME: the area screenshot as far as other areas call it, until it lands.
#pragma once

#include "core/app_state.h"

namespace zembra {

// Thread body of the area-screenshot key.
void capture_snip(App app);
// Starts capture_snip on a thread of its own.
void start_snip_thread(App app);

}  // namespace zembra
