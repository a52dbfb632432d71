#include "games/game_tracker.h"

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

}  // namespace zembra
