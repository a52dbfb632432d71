// Playtime: how long each game was played, in total and per local calendar day for the last two weeks, kept
// across runs in playtime.json. A thread adds 30 s to every tracked game that still runs, every 30 s, and
// writes the file on every 4th tick on which a game ran.
//
// playtime.json: {"games":{"Foo":{"total_secs":120,"days":{"2026-03-14":120}}}} (compact; days ascending).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"

namespace zembra {

// One game's playtime.
struct Game {
  std::uint64_t total_secs = 0;
  std::map<std::string, std::uint64_t> days;  // local date "%Y-%m-%d" -> seconds played that day
  bool operator==(const Game&) const = default;
};

using PlaytimeGames = std::map<std::string, Game>;

// The loaded store and the file it is written to.
struct PlaytimeStore {
  std::filesystem::path path;
  PlaytimeGames games;
};
// Empty until start-up has loaded playtime.json.
Guarded<std::optional<PlaytimeStore>>& playtime();

inline constexpr auto kPlaytimeTick = std::chrono::seconds(30);
inline constexpr std::uint64_t kPlaytimeTickSeconds = 30;

// The "games" object of playtime.json: a missing "games" gives none, a record without "total_secs" 0 and
// without "days" none, other keys are skipped; a key twice inside a record (or "games" twice) refuses the
// whole file; a game named twice keeps its later record.
Result<PlaytimeGames> read_playtime_games(std::string_view text);
std::string serialize_playtime(const PlaytimeGames& games);

// Start-up: reads playtime.json into the store (empty when it is missing or refused; a refused file is kept
// beside it first).
void load_playtime(const std::filesystem::path& data_dir);

// One tick of the playtime thread for the games that run now (distinct names): 30 s more for each, on
// today's local date; every 4th counted tick also prunes days before today − 13 (calendar days) and writes
// the file. No game, or no store, counts nothing and leaves `ticks` as it is.
void playtime_tick(const std::vector<std::string>& running, std::chrono::system_clock::time_point now,
                   std::uint32_t& ticks);

// The thread: loads the store, then a tick every 30 s with the tracker's running games, for ever.
void start_playtime(const std::filesystem::path& data_dir);

struct PlaytimeEntry {
  std::string game;
  std::uint64_t total_min = 0;
  std::uint64_t recent_min = 0;  // minutes played on today and the 13 days before
  bool operator==(const PlaytimeEntry&) const = default;
};

// One line per game with at least a minute in total: most played first, equal totals by name.
std::vector<PlaytimeEntry> playtime_summary(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first date of the two-week window that ends on the local date of `now`: today − 13 days, "%Y-%m-%d".
std::string playtime_cutoff(std::chrono::system_clock::time_point now);

}  // namespace zembra
