#include "games/game_tracker.h"

#include "common/text.h"

namespace zembra {

GameCache& last_foreground_app() {
  static auto* cache = new GameCache();
  return *cache;
}

GameCache& last_game() {
  static auto* cache = new GameCache();
  return *cache;
}

Guarded<std::map<std::string, SeenApp>>& seen_apps() {
  static auto* apps = new Guarded<std::map<std::string, SeenApp>>();
  return *apps;
}

std::optional<std::string> cached_current_game(GameCache& cache, std::uint64_t max_age_seconds, SteadyTime now) {
  return cache.with_locked([&](const std::optional<CacheEntry>& entry) -> std::optional<std::string> {
    if (!entry) return std::nullopt;
    auto elapsed = now > entry->seen ? now - entry->seen : SteadyTime::duration::zero();
    if (elapsed > std::chrono::seconds(max_age_seconds)) return std::nullopt;
    return entry->name;
  });
}

// FIXME: the foreground window is not read yet; until it is, nothing is named in front.
std::optional<std::string> foreground_app_name() { return std::nullopt; }

std::optional<GameSettings> find_game_settings(const std::unordered_map<std::string, GameSettings>& game_settings,
                                               std::string_view name) {
  for (const auto& [key, settings] : game_settings) {
    if (text::ascii_iequals(key, name)) return settings;
  }
  return std::nullopt;
}

}  // namespace zembra
