/*
 * Keeps the service's play time and counters current: each run fetches the account with the saved
 * token, posts the play-time summary unless the account hides it, then posts the counters with the
 * best day's minutes. The loop waits first_wait, then runs, then waits one period after each run
 * ends. start_stats_upload_loop detaches the loop on its own thread with a default stop token, on
 * which a stop can never be requested.
 */
#include "online/stats_upload.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "games/stats.h"
#include "online/api.h"

namespace zembra {

using json::Json;

Result<Me> fetch_me(std::string_view token) {
  return me_from_reply(api_get_json(token, "/api/me"));
}

Result<void> upload_playtime(std::string_view token, const std::vector<PlaytimeEntry>& summary) {
  Json games = Json::array();
  for (const auto& entry : summary) {
    // Members in byte order of their names.
    Json line = Json::object();
    line["game"] = entry.game;
    line["recent_min"] = entry.recent_min;
    line["total_min"] = entry.total_min;
    games.push_back(std::move(line));
  }
  Json body = Json::object();
  body["games"] = std::move(games);
  TRY(api_request("POST", "/api/playtime", token, body, ReplyUse::Act));
  return {};
}

std::uint64_t best_day_min(const PlaytimeGames& games) {
  std::map<std::string, std::uint64_t> by_date;
  for (const auto& [name, game] : games) {
    // Seconds are summed per date over all games before the maximum is taken. For example, 1800 s
    // on one date in one game and 1500 s on that date in another give 3300 s, which the truncating
    // division below turns into 55 minutes; no days give 0.
    for (const auto& [date, seconds] : game.days) by_date[date] += seconds;
  }
  std::uint64_t best = 0;
  for (const auto& [date, seconds] : by_date) best = std::max(best, seconds);
  return best / 60;
}

void stats_upload_run(App app) {
  auto token = require_token(app);
  if (!token) return;
  auto me = fetch_me(*token);
  if (!me) return;  // silent, and an expired login stays for the commands to notice

  auto summary = playtime_summary();
  // Both conditions must hold. A failed upload is only logged, and the counters are still sent.
  if (!me->playtime_hidden && !summary.empty()) {
    if (auto sent = upload_playtime(*token, summary); !sent) log_fmt("[playtime] upload failed: {}", sent.error());
  }

  Counters counters = stats().with_locked([](std::optional<StatsRecord>& record) {
    return record ? record->counters : Counters{};
  });
  std::uint64_t best = 0;
  // With play time hidden, the store is not read and the body carries 0.
  if (!me->playtime_hidden) {
    best = playtime().with_locked([](std::optional<PlaytimeStore>& store) {
      return store ? best_day_min(store->games) : std::uint64_t{0};
    });
  }
  Json body = Json::object();
  body["best_day_min"] = best;
  body["early"] = counters.early;
  body["night"] = counters.night;
  body["saved"] = counters.saved;
  if (auto sent = api_request("POST", "/api/stats", *token, body, ReplyUse::Act); !sent) {
    log_fmt("[stats] upload failed: {}", sent.error());
  }
}

UploaderTiming uploader_timing(double scale) {
  UploaderTiming real;
  auto scaled = [scale](std::chrono::milliseconds ms) {
    // The product is truncated toward zero: a scale of 0.01 turns 90 s into 900 ms and 600 s into
    // 6000 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms.count()) * scale));
  };
  return {scaled(real.first_wait), scaled(real.period)};
}

namespace {

// Waits out the pause; false when the loop was asked to stop meanwhile.
bool pause(std::stop_token stop, std::chrono::milliseconds length) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate is always false and nothing notifies this local variable, so the wait ends only
  // when the length runs out or a stop is requested.
  never.wait_for(lock, stop, length, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void stats_upload_loop(App app, UploaderTiming timing, std::stop_token stop) {
  // Plain pauses: nothing shortens them, so a login during one has its first upload at its end.
  if (!pause(stop, timing.first_wait)) return;
  do {
    stats_upload_run(app);
  } while (pause(stop, timing.period));
}

void start_stats_upload_loop(App app, UploaderTiming timing) {
  std::thread([app, timing] { stats_upload_loop(app, timing, std::stop_token()); }).detach();
}

}  // namespace zembra
