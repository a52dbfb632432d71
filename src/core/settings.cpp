#include "core/settings.h"

#include <algorithm>

#include "platform/folders.h"

namespace zembra {

std::filesystem::path default_output_dir() {
  if (auto videos = folders::videos()) return *videos / "Zembra!";
  if (auto home = folders::home()) return *home / "Zembra!";
  return std::filesystem::path(".") / "Zembra!";
}

Settings default_settings() {
  Settings s;
  s.output_dir = default_output_dir();
  return s;
}

std::uint32_t longest_clip_seconds(const Settings& settings) {
  std::uint32_t longest = settings.clip_seconds;
  for (const auto& [_, game] : settings.game_settings) {
    if (game.clip_seconds) longest = std::max(longest, *game.clip_seconds);
  }
  return std::clamp<std::uint32_t>(longest, 5, 600);
}

AppVolumes app_volumes_from(const Settings& settings) {
  return AppVolumes{settings.app_volumes, settings.other_apps_volume};
}

}  // namespace zembra
