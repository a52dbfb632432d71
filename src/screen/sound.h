// The feedback sounds: the synthesized built-in clip sounds, the user's own file, and the failure sound.
#pragma once

#include <string>

namespace zembra {

// Plays a clip sound once in the background at `volume` (0 to 2): a built-in id, "custom" (then `path` is the
// file) or "off". Returns at once and never fails; a sound that cannot be played is only logged.
void play_clip_sound(const std::string& sound, const std::string& path, float volume);

// Plays the failure sound in the background unless `sound` is "off"; returns at once.
void play_failed_sound(const std::string& sound, float volume);

}  // namespace zembra
