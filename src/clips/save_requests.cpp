/*
 * Runs a replay save and tells the user how it went, by overlay, desktop notification or nothing
 * as the popup policy picks, and builds the overlay's title and body texts. A teammate's moment is
 * saved with its event, and its failure goes only to the log.
 */
#include "clips/save_requests.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/events.h"
#include "core/log.h"
#include "platform/desktop.h"
#include "screen/overlay.h"

namespace zembra {

std::uint32_t whole_seconds(double duration) {
  // Not-a-number, zero and negative durations all give 0, because casting a NaN to an integer
  // would be undefined.
  if (std::isnan(duration) || duration <= 0) return 0;
  double rounded = std::round(duration);
  // Checked before the cast, since converting a double beyond the range is undefined: 5e9 gives
  // 4294967295, while 29.5 rounds to 30.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

std::string saved_title(bool extended, bool squad) {
  if (extended) return "Clip extended";
  return squad ? "Squad clip saved" : "Clip saved";
}

std::string saved_overlay_body(const Clip& clip) {
  std::uint32_t seconds = whole_seconds(clip.duration);
  if (clip.game) return fmt::format("{} · {} s", *clip.game, seconds);
  return fmt::format("{} s replay", seconds);
}

Result<SavedClip> save_clip_and_notify(App app, bool squad) {
  auto saved = save_replay_clip(app, std::nullopt, squad);
  if (saved) {
    std::string title = saved_title(saved->extended, squad);
    switch (popup_policy(app, saved->clip.game)) {
      case PopupChoice::Overlay: show_overlay(title, saved_overlay_body(saved->clip), true); break;
      case PopupChoice::NoPopup: break;
      case PopupChoice::Notification: app.desktop.notify(title, saved->clip.name); break;
    }
    return saved;
  }
  // The policy is asked without a game because a failed save has no clip to name one; the
  // notification below is sent whatever it says.
  if (popup_policy(app, std::nullopt) == PopupChoice::Overlay) show_overlay("Couldn't save clip", saved.error(), false);
  app.desktop.notify("Couldn't save the clip", saved.error());
  return saved;
}

void save_clip_thread(App app, bool squad) { (void)save_clip_and_notify(app, squad); }

void save_squad_moment(App app, SquadEvent event) {
  // The policy is read before the save, from the event's own game.
  PopupChoice choice = popup_policy(app, event.game);
  std::string title = fmt::format("Saved {}'s moment", event.from.name);
  auto saved = save_replay_clip(app, event, false);
  if (!saved) {
    log_fmt("[squad] couldn't save {}'s moment: {}", event.from.name, saved.error());
    return;
  }
  switch (choice) {
    case PopupChoice::Overlay: show_overlay(title, fmt::format("{} · Squad Clip", event.game), true); break;
    case PopupChoice::NoPopup: break;
    case PopupChoice::Notification: app.desktop.notify(title, saved->clip.name); break;
  }
}

Result<void> emit_clip_saved(App app, const Clip& clip) {
  // TRY returns the serialization error before anything is emitted.
  app.desktop.emit(events::kClipSaved, TRY(serialize_clip(clip)));
  return {};
}

}  // namespace zembra
