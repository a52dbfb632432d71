/*
 * Decides whether the startup build check passes, from a stored build-number text, and shows the
 * tray hint exactly once, recording in the settings that it was shown.
 */
#include "app/entry.h"

#include <fmt/format.h>

#include "common/text.h"
#include "core/settings_file.h"
#include "platform/desktop.h"
#include "platform/registry.h"

namespace zembra {

bool build_number_passes(std::string_view raw) {
  // The value is read into room for 31 characters; a longer one fails the read.
  if (raw.size() > 31) return false;
  auto number = text::parse_u32(text::trim(raw));
  // For example "22621" passes and "19045" fails; text that does not parse fails too.
  return number && *number >= 22000;
}

bool windows_check_passes() {
  auto stored = registry::read_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
  // A missing value passes the check.
  return !stored || build_number_passes(*stored);
}

void show_tray_hint(App app) {
  app.state.settings.with_locked([&](Settings& settings) {
    // Taking the whole hint under the settings lock keeps two closes from both showing it.
    if (settings.tray_hint_shown) return;
    settings.tray_hint_shown = true;
    (void)save_settings(app.state.data_dir, settings);
    app.desktop.notify("Zembra! is still running",
                       fmt::format("It keeps recording in the tray. Press {} to save a clip.", settings.hotkey));
  });
}

}  // namespace zembra
