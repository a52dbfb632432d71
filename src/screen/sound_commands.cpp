/*
 * Serves the clip sound settings: the built-in sounds, listed in the fixed order of a table, and a
 * test play that hands its arguments unchanged to the same player a saved clip uses.
 */
#include "screen/sound_commands.h"

#include <array>
#include <string_view>
#include <utility>

#include "screen/sound.h"

namespace zembra {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kClipSounds = {{
    {"chime", "Chime"},
    {"pop", "Pop"},
    {"ding", "Ding"},
    {"shutter", "Shutter"},
    {"arcade", "Arcade"},
    {"soft", "Soft"},
    {"laser", "Laser"},
    {"marimba", "Marimba"},
    {"powerup", "Power-up"},
    {"blip", "Blip"},
}};

}  // namespace

json::Json list_clip_sounds() {
  json::Json out = json::Json::array();
  for (const auto& [id, label] : kClipSounds) out.push_back(json::Json::array({id, label}));
  return out;
}

Result<void> play_test_sound(const std::string& sound, const std::string& path, float volume) {
  return play_clip_sound_now(sound, path, volume);
}

}  // namespace zembra
