/*
 * Both functions hand the text straight to the desktop; `copy_text` only forwards to
 * `set_clipboard_text`.
 */
#include "screen/clipboard.h"

#include "platform/desktop.h"

namespace zembra {

Result<void> set_clipboard_text(App app, std::string text) { return app.desktop.set_clipboard_text(std::move(text)); }

Result<void> copy_text(App app, std::string text) { return set_clipboard_text(app, std::move(text)); }

}  // namespace zembra
