/*
 * Holds the process-wide records that the tracker thread fills from foreground detection and the
 * rest of the program reads. Each record is a function-local static made with new and never freed,
 * behind its own Guarded lock, so it lasts from first use to process exit. The thread calls
 * record_sighting once a period. cached_current_game and current_game_since read last_game with an
 * age limit, and running_games checks game_processes against the process table and forgets pids
 * that no longer match.
 */
#include "games/game_tracker.h"

#include <algorithm>
#include <thread>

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

Guarded<std::map<std::uint32_t, GameProcess>>& game_processes() {
  static auto* processes = new Guarded<std::map<std::uint32_t, GameProcess>>();
  return *processes;
}

Guarded<std::optional<GameSince>>& game_since() {
  static auto* since = new Guarded<std::optional<GameSince>>();
  return *since;
}

void record_sighting(const std::optional<DetectedApp>& app, SteadyTime now) {
  if (!app) return;
  seen_apps().with_locked([&](auto& seen) { seen.insert_or_assign(app->name, SeenApp{now, app->is_game}); });
  if (app->is_game) {
    last_game().set(CacheEntry{app->name, now});
    game_processes().with_locked(
        [&](auto& processes) { processes.insert_or_assign(app->pid, GameProcess{app->name, app->exe_path}); });
  }
  // Set last, after the game records, so it names the latest application in front whether or not
  // it was a game.
  last_foreground_app().set(CacheEntry{app->name, now});
}

void game_tracker() {
  for (;;) {
    record_sighting(detect_foreground_game(), std::chrono::steady_clock::now());
    std::this_thread::sleep_for(kTrackerPeriod);
  }
}

void start_game_tracker() { std::thread(game_tracker).detach(); }

std::optional<std::string> cached_current_game(GameCache& cache, std::uint64_t max_age_seconds, SteadyTime now) {
  return cache.with_locked([&](const std::optional<CacheEntry>& entry) -> std::optional<std::string> {
    if (!entry) return std::nullopt;
    // A `now` earlier than the sighting counts as zero age. With a 120 s limit and a sighting at
    // 100 s, now at 220 s gives the name and now at 221 s gives none.
    auto elapsed = now > entry->seen ? now - entry->seen : SteadyTime::duration::zero();
    if (elapsed > std::chrono::seconds(max_age_seconds)) return std::nullopt;
    return entry->name;
  });
}

std::optional<GameSince> current_game_since(SteadyTime now, std::chrono::system_clock::time_point wall) {
  constexpr std::uint64_t kCurrentGameSeconds = 120;
  auto name = cached_current_game(last_game(), kCurrentGameSeconds, now);
  return game_since().with_locked([&](std::optional<GameSince>& held) -> std::optional<GameSince> {
    if (!name) {
      held.reset();
      return std::nullopt;
    }
    // The wall time is taken only when nothing was held or the name changed. The same game keeps
    // its first time, and a lapse to none clears it.
    if (!held || held->name != *name) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
      held = GameSince{*name, static_cast<std::int64_t>(seconds)};
    }
    return held;
  });
}

namespace {

bool still_runs(std::uint32_t pid, const GameProcess& game, const processes::ProcFs& proc) {
  auto state = processes::process_state(pid, proc);
  // No state means the pid is gone, and 'Z' has exited but is not yet reaped. The image path must
  // still match, ignoring ASCII case, so a reused pid running another program does not count.
  if (!state || *state == 'Z') return false;
  auto path = processes::image_path(pid, proc);
  return path && text::ascii_iequals(*path, game.exe_path);
}

}  // namespace

std::vector<std::string> running_games(const processes::ProcFs& proc) {
  return game_processes().with_locked([&](std::map<std::uint32_t, GameProcess>& tracked) {
    std::vector<std::string> names;
    for (auto it = tracked.begin(); it != tracked.end();) {
      if (still_runs(it->first, it->second, proc)) {
        names.push_back(it->second.name);
        ++it;
      } else {
        it = tracked.erase(it);
      }
    }
    // Two pids of one game give one name: sorting brings equal names together for unique.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  });
}

std::optional<std::string> foreground_app_name() {
  auto app = detect_foreground_game();
  if (!app) return std::nullopt;
  return std::move(app->name);
}

std::optional<GameSettings> find_game_settings(const std::unordered_map<std::string, GameSettings>& game_settings,
                                               std::string_view name) {
  // A linear scan, since keys are matched ignoring case; when several keys match, the first in the
  // map's iteration order wins.
  for (const auto& [key, settings] : game_settings) {
    if (text::ascii_iequals(key, name)) return settings;
  }
  return std::nullopt;
}

}  // namespace zembra
