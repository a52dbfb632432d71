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

// The game current_game_since last reported, and the Unix time (UTC seconds) it first reported it.
struct GameSince {
  std::string name;
  std::int64_t since = 0;
  bool operator==(const GameSince&) const = default;
};

// The current game (a game in front within the last 120 s) and the Unix time at which a caller first asked
// about it; a different game, or none for more than 120 s, starts the time anew.
std::optional<GameSince> current_game_since(SteadyTime now = std::chrono::steady_clock::now(),
                                            std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());

// The display name of the application in front now, game or not, as the game test names it; none for no
// window, our own window, the desktop's own windows or an empty name.
std::optional<std::string> foreground_app_name();

// The entry of `game_settings` whose name equals `name` ignoring ASCII case.
std::optional<GameSettings> find_game_settings(const std::unordered_map<std::string, GameSettings>& game_settings,
                                               std::string_view name);

}  // namespace zembra
