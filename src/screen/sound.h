// The clip sounds: the synthesized built-in ones, or the user's file.
#pragma once

#include <string>

#include "core/log.h"

namespace zembra {

// Plays a clip sound once in the background at `volume` (0 to 2): a built-in id, "custom" (then `path` is the
// file) or "off". Never fails; a file that cannot be played is only logged.
// FIXME: the sounds are not synthesized yet; until they are, the request is only logged.
inline void play_clip_sound(const std::string& sound, const std::string& path, float volume) {
  log_fmt("[sound] not playing {} ({}) at {}: no sound player yet", sound, path, volume);
}

}  // namespace zembra
