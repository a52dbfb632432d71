// The commands of the clip sound settings.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zembra {

// `list_clip_sounds`: the built-in clip sounds as [id, label] pairs.
json::Json list_clip_sounds();

// `play_test_sound`: plays the sound once, as a save would; playback goes on in the background. A custom file
// that cannot be played (missing, or not sound at all) fails with why, the decoder's own error for the latter.
Result<void> play_test_sound(const std::string& sound, const std::string& path, float volume);

}  // namespace zembra
