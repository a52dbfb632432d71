// The commands of the clip sound settings.
#pragma once

#include <string>

#include "common/json.h"

namespace zembra {

// `list_clip_sounds`: the built-in clip sounds as [id, label] pairs.
json::Json list_clip_sounds();

// `play_test_sound`: plays the sound once, as a save would; playback goes on in the background. Never fails.
void play_test_sound(const std::string& sound, const std::string& path, float volume);

}  // namespace zembra
