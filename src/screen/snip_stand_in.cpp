#include <thread>

#include "core/log.h"
#include "screen/snip.h"

namespace zembra {

// FIXME: area screenshots are not built yet.
void capture_snip(App) { log_line("[snip] area screenshots are not available in this version"); }

void start_snip_thread(App app) { std::thread([app] { capture_snip(app); }).detach(); }

}  // namespace zembra
