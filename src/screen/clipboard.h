// Text on the clipboard: share links, profile links and squad codes that the front end copies, and the links of
// new shares. The desktop serves it on its main loop (through GTK on Linux).
#pragma once

#include <string>

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// Puts the text alone on the clipboard. Fails with "the clipboard is busy, try again" when the desktop did not
// take it within about 300 ms, or "could not copy the link" when it refused it.
Result<void> set_clipboard_text(App app, std::string text);

// `copy_text`: the front end's copy.
Result<void> copy_text(App app, std::string text);

}  // namespace zembra
