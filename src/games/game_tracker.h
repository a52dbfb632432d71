// What the game tracker has seen in front: the records other areas read to know what the user is playing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/guarded.h"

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

}  // namespace zembra
