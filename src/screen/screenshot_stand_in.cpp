#include "core/log.h"
#include "screen/screenshot.h"

namespace zembra {

// FIXME: full-screen screenshots are not built yet.
Result<void> take_screenshot(App) {
  log_line("[screenshot] screenshots are not available in this version");
  return fail("Screenshots are not available in this version of Zembra!");
}

void screenshot_thread(App app) { (void)take_screenshot(app); }

}  // namespace zembra
