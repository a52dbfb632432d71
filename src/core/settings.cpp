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

Result<void> check_output_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("The clips folder cannot be empty.");
  if (!dir.is_absolute()) return fail("The clips folder must be a full path, starting with \"/\".");
  return {};
}

std::optional<std::string> replace_unusable_output_dir(Settings& settings) {
  auto usable = check_output_dir(settings.output_dir);
  if (usable) return std::nullopt;
  settings.output_dir = default_output_dir();
  return usable.error();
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
