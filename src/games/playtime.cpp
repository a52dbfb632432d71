/*
 * Keeps per-game playtime in a process-wide store loaded from playtime.json at start. It adds
 * ticks for the games the tracker reports as running, and prunes and rewrites the file on every
 * fourth counted tick. Reading goes field by field through the json::Field tables, and writing
 * goes through serialize_playtime. Every read and change of the store happens under its Guarded
 * lock, and the tick thread releases the tracker's lock in running_games before it takes the
 * store's. playtime_cutoff gives the first kept date, used both for pruning and for the summary's
 * recent minutes.
 */
#include "games/playtime.h"

#include <algorithm>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/time.h"
#include "games/game_tracker.h"
#include "games/stats.h"

namespace zembra {

using json::Json;

namespace {

// One write per four counted ticks of 30 s is about one write every two minutes of play.
constexpr std::uint32_t kTicksPerWrite = 4;
constexpr auto kKeptDays = std::chrono::days(13);

Result<std::map<std::string, std::uint64_t>> read_days(const Json& value) {
  auto days = TRY(json::read_map<std::uint64_t>(value, json::read_u64));
  // A std::map orders days by their text, and the fixed-width date form makes that date order. The
  // lower_bound calls in prune_days and playtime_summary rely on this.
  return std::map<std::string, std::uint64_t>(days.begin(), days.end());
}

const json::Field<Game> kGameFields[] = {
    {"total_secs", [](Game& g, const Json& v) -> Result<void> { g.total_secs = TRY(json::read_u64(v)); return {}; }},
    {"days", [](Game& g, const Json& v) -> Result<void> { g.days = TRY(read_days(v)); return {}; }},
};

Result<Game> read_game(const Json& value) { return json::read_record<Game>(value, "struct Game", kGameFields, {}); }

const json::Field<PlaytimeGames> kStoreFields[] = {
    {"games",
     [](PlaytimeGames& games, const Json& v) -> Result<void> {
       auto read = TRY(json::read_map<Game>(v, read_game));
       games = PlaytimeGames(read.begin(), read.end());
       return {};
     }},
};

std::string today_text(std::chrono::system_clock::time_point now) { return timefmt::date_text(timefmt::local_date(now)); }

void prune_days(PlaytimeGames& games, const std::string& cutoff) {
  // Removes the prefix of days before `cutoff`; a day equal to the cutoff stays.
  for (auto& [name, game] : games) game.days.erase(game.days.begin(), game.days.lower_bound(cutoff));
}

}  // namespace

Guarded<std::optional<PlaytimeStore>>& playtime() {
  static auto* store = new Guarded<std::optional<PlaytimeStore>>();
  return *store;
}

Result<PlaytimeGames> read_playtime_games(std::string_view text) {
  Json value = TRY(json::parse_text(text));
  return json::read_record<PlaytimeGames>(value, "struct Store", kStoreFields, {});
}

std::string serialize_playtime(const PlaytimeGames& games) {
  Json all = Json::object();
  for (const auto& [name, game] : games) {
    Json days = Json::object();
    for (const auto& [date, seconds] : game.days) days[date] = seconds;
    Json record = Json::object();
    record["total_secs"] = game.total_secs;
    record["days"] = std::move(days);
    all[name] = std::move(record);
  }
  Json store = Json::object();
  store["games"] = std::move(all);
  return json::dump_compact(store);
}

void load_playtime(const std::filesystem::path& data_dir) {
  auto path = data_dir / "playtime.json";
  PlaytimeGames games;
  if (auto text = files::read_file(path, json::kMaxFileBytes)) {
    if (auto read = read_playtime_games(*text)) games = std::move(*read);
    else keep_refused_store(path, *text, read.error());  // the next write replaces the file
  }
  // Set even when empty, so ticks count from the start and the first write creates the file.
  playtime().set(PlaytimeStore{path, std::move(games)});
}

std::string playtime_cutoff(std::chrono::system_clock::time_point now) {
  // Whole calendar days, so a daylight-saving change (a 23- or 25-hour day) does not move the cut-off.
  std::chrono::sys_days today{timefmt::local_date(now)};
  // The subtraction is done in whole days on sys_days, and the result is turned back into a
  // calendar date for its text.
  return timefmt::date_text(std::chrono::year_month_day{today - kKeptDays});
}

void playtime_tick(const std::vector<std::string>& running, std::chrono::system_clock::time_point now,
                   std::uint32_t& ticks) {
  // Returning here leaves `ticks` unchanged, so the every-fourth rule counts only ticks on which a
  // game ran.
  if (running.empty()) return;
  std::string today = today_text(now);
  playtime().with_locked([&](std::optional<PlaytimeStore>& store) {
    if (!store) return;
    for (const auto& name : running) {
      // operator[] starts a game not yet in the store at zero.
      Game& game = store->games[name];
      game.total_secs += kPlaytimeTickSeconds;
      game.days[today] += kPlaytimeTickSeconds;
    }
    ++ticks;
    // Ticks 1 to 3 return here; tick 4 prunes and writes, then tick 8, and so on. The write's
    // result is ignored, and the next write carries the whole store again.
    if (ticks % kTicksPerWrite != 0) return;
    prune_days(store->games, playtime_cutoff(now));
    (void)files::write_file_atomic(store->path, serialize_playtime(store->games), files::Privacy::Private);
  });
}

void start_playtime(const std::filesystem::path& data_dir) {
  load_playtime(data_dir);
  std::thread([] {
    std::uint32_t ticks = 0;
    for (;;) {
      // Sleeps first, so the first tick comes 30 s after start.
      std::this_thread::sleep_for(kPlaytimeTick);
      // The tracker's lock is taken and released before the store's.
      auto running = running_games();
      playtime_tick(running, std::chrono::system_clock::now(), ticks);
    }
  }).detach();
}

std::vector<PlaytimeEntry> playtime_summary(std::chrono::system_clock::time_point now) {
  std::string cutoff = playtime_cutoff(now);
  std::vector<PlaytimeEntry> entries = playtime().with_locked([&](std::optional<PlaytimeStore>& store) {
    std::vector<PlaytimeEntry> out;
    if (!store) return out;
    for (const auto& [name, game] : store->games) {
      // Games under 60 s in total are left out. Minutes are truncated, so 119 s gives 1.
      if (game.total_secs < 60) continue;
      std::uint64_t recent = 0;
      // Days before the cutoff that are not yet pruned are not counted.
      for (auto it = game.days.lower_bound(cutoff); it != game.days.end(); ++it) recent += it->second;
      out.push_back(PlaytimeEntry{name, game.total_secs / 60, recent / 60});
    }
    return out;
  });
  // Sorted after the lock is released. Names are distinct map keys, so the name tiebreak fixes the
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const PlaytimeEntry& a, const PlaytimeEntry& b) {
    if (a.total_min != b.total_min) return a.total_min > b.total_min;
    return a.game < b.game;
  });
  return entries;
}

}  // namespace zembra
