// Keeps the service's copy of the user's play time and lifetime counters current while the user is logged in,
// and the two requests other parts reuse: the account fetch and the play-time upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/app_state.h"
#include "games/playtime.h"
#include "online/account.h"

namespace zembra {

// GET /api/me with the token, read as a `Me`. Failures are the request texts ("NOT_LOGGED_IN" for 401) or the
// reader's; an expired login is not ended here.
Result<Me> fetch_me(std::string_view token);

// POST /api/playtime {"games":[{"game","recent_min","total_min"}, ...]}; the answer is not read.
Result<void> upload_playtime(std::string_view token, const std::vector<PlaytimeEntry>& summary);

// The best single day among the stored days, in whole minutes: each date's seconds over all games added up.
std::uint64_t best_day_min(const PlaytimeGames& games);

// One run: nothing while logged out or when the account cannot be fetched; else the play time (unless the
// account hides it, or there is none) and then the counters.
void stats_upload_run(App app);

struct UploaderTiming {
  std::chrono::milliseconds first_wait{std::chrono::seconds(90)};
  std::chrono::milliseconds period{std::chrono::seconds(600)};  // from the end of one run to the next
};
// The real rhythm, made faster by `scale` (tests).
UploaderTiming uploader_timing(double scale);

// The uploader: a run after `first_wait`, then one `period` after the end of each run, until `stop`.
void stats_upload_loop(App app, UploaderTiming timing, std::stop_token stop);
// The loop on a thread of its own, for the rest of the process.
void start_stats_upload_loop(App app, UploaderTiming timing);

}  // namespace zembra
