#include "core/log.h"
#include "screen/overlay.h"
#include "screen/sound.h"

namespace zembra {

// FIXME: the sounds and the toast are not built yet; until they are, a request is only logged and the user is
// told by a notification.
void play_clip_sound(const std::string& sound, const std::string& path, float volume) {
  log_fmt("[sound] not playing {} ({}) at {}: no sound player yet", sound, path, volume);
}

void play_failed_sound(const std::string& sound, float volume) {
  log_fmt("[sound] not playing the failure sound ({}) at {}: no sound player yet", sound, volume);
}

PopupChoice popup_policy(App, const std::optional<std::string>&) { return PopupChoice::Notification; }

void show_overlay(std::string_view title, std::string_view body, bool ok) {
  log_fmt("[overlay] no toast yet: {} / {} ({})", title, body, ok ? "ok" : "failed");
}

}  // namespace zembra
