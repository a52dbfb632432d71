// What the game tracker has seen in front: the records other areas read to know what the user is playing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/guarded.h"
#include "core/settings.h"

namespace zembra {

using SteadyTime = std::chrono::steady_clock::time_point;

struct CacheEntry {
  std::string name;
  SteadyTime seen;
};
using GameCache = Guarded<std::optional<CacheEntry>>;

struct SeenApp {
  SteadyTime last_seen;
  bool is_game = false;
};

// The last application named in front (game or not), and the last game.
GameCache& last_foreground_app();
GameCache& last_game();
// Every application named while in front since start, by name; entries are never removed.
Guarded<std::map<std::string, SeenApp>>& seen_apps();

// The name held in `cache` when it was seen at most `max_age_seconds` ago.
std::optional<std::string> cached_current_game(GameCache& cache, std::uint64_t max_age_seconds,
                                               SteadyTime now = std::chrono::steady_clock::now());

// The display name of the application in front now, game or not, as the game test names it; none for no
// window, our own window, the desktop's own windows or an empty name.
std::optional<std::string> foreground_app_name();

// The entry of `game_settings` whose name equals `name` ignoring ASCII case.
std::optional<GameSettings> find_game_settings(const std::unordered_map<std::string, GameSettings>& game_settings,
                                               std::string_view name);

}  // namespace zembra
