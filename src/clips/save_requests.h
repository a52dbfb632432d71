// Save requests and how the user hears of them: the save key, the squad key, the tray item and the control
// endpoint save and tell the user by overlay, notification or nothing; a teammate's squad moment is saved and
// announced; the front end learns of every saved clip from "clip-saved".
#pragma once

#include <cstdint>
#include <string>

#include "clips/library.h"
#include "clips/replay_save.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// Saves, then tells the user: on success as the popup policy says; on failure always by notification ("Couldn't
// save the clip") and by the overlay too when the policy allows one.
Result<SavedClip> save_clip_and_notify(App app, bool squad);

// The body of the detached thread that a key press or the tray starts.
void save_clip_thread(App app, bool squad);

// The body of the detached thread the squad feed starts for a teammate's moment: saves it and announces it; a
// failure is only logged.
void save_squad_moment(App app, SquadEvent event);

// Sends "clip-saved" with the clip; fails only when the clip cannot be written as JSON.
Result<void> emit_clip_saved(App app, const Clip& clip);

// The texts, kept apart so they can be checked as tables.
// The duration rounded half away from zero, within 0..4294967295 (not-a-number gives 0).
std::uint32_t whole_seconds(double duration);
std::string saved_title(bool extended, bool squad);
// "<game> · <n> s", or "<n> s replay" without a game.
std::string saved_overlay_body(const Clip& clip);

}  // namespace zembra
