// The game tracker: one thread that looks at the window in front every 1.5 s and keeps what it saw in a few
// process-wide records. Everything else that wants to know what the user is playing reads these records
// instead of asking the system: names of clips and screenshots, the recorder status, the Don't-record pause,
// playtime, known games.
//
// Each record sits behind its own lock, held for one short step; none is taken while another is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <utility>
#include <vector>

#include "common/guarded.h"
#include "core/settings.h"
#include "games/detect_game.h"
#include "platform/processes.h"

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

// The processes that were in front while they counted as games, by pid; they leave through running_games.
struct GameProcess {
  std::string name;
  std::string exe_path;
  bool operator==(const GameProcess&) const = default;
};
Guarded<std::map<std::uint32_t, GameProcess>>& game_processes();

// The game current_game_since last reported, and the Unix time (UTC seconds) it first reported it.
struct GameSince {
  std::string name;
  std::int64_t since = 0;
  bool operator==(const GameSince&) const = default;
};
Guarded<std::optional<GameSince>>& game_since();

inline constexpr auto kTrackerPeriod = std::chrono::milliseconds(1500);

// One cycle's bookkeeping for what detection gave: the seen apps, then (a game) the last game and its process,
// then the last application in front. Nothing changes when detection gave none.
void record_sighting(const std::optional<DetectedApp>& app, SteadyTime now);

// The tracker thread's body: detection on the window in front, then 1.5 s of sleep, for ever.
[[noreturn]] void game_tracker();
// Starts it on a detached thread; it needs nothing of the application state.
void start_game_tracker();

// The name held in `cache` when it was seen at most `max_age_seconds` ago.
std::optional<std::string> cached_current_game(GameCache& cache, std::uint64_t max_age_seconds,
                                               SteadyTime now = std::chrono::steady_clock::now());

// The current game (a game in front within the last 120 s) and the Unix time at which a caller first asked
// about it; a different game, or none for more than 120 s, starts the time anew.
std::optional<GameSince> current_game_since(SteadyTime now = std::chrono::steady_clock::now(),
                                            std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());

// The distinct names of tracked game processes that still run, in ascending byte order. A process that ended,
// became a zombie, or whose pid now runs another image is dropped for good.
std::vector<std::string> running_games(const processes::ProcFs& proc = {});

// The display name of the application in front now, game or not, as the game test names it; none for no
// window, our own window, the desktop's own windows or an empty name.
std::optional<std::string> foreground_app_name();

// The entry of `game_settings` whose name equals `name` ignoring ASCII case.
std::optional<GameSettings> find_game_settings(const std::unordered_map<std::string, GameSettings>& game_settings,
                                               std::string_view name);

}  // namespace zembra
