// The commands of the sound settings: applications with sound and their levels.
#pragma once

#include <optional>
#include <string>

#include "capture/audio_sessions.h"
#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// {"pid":...,"exe":...,"name":...,"active":...}
json::Json audio_app_json(const AudioApp& app);

// `list_audio_apps`: one scan (it blocks for a round trip to the sound server); never fails.
json::Json list_audio_apps();

// `set_app_volume`: the level (clamped to 0..2) of one application (its exe lower-cased), or with no exe of
// every application without a level of its own. Memory changes even when settings.json cannot be written;
// the failure is the save's error text.
Result<void> set_app_volume(App app, std::optional<std::string> exe, float volume);

// `reset_app_volume`: the application follows the other applications' level again.
Result<void> reset_app_volume(App app, const std::string& exe);


}  // namespace zembra
