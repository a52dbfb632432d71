// The social pages' reads: the squad feed, the user's badges, the squad leaderboard and a user's public profile.
// The service's answer is handed to the front end unchanged.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

Result<json::Json> feed_get(App app);
Result<json::Json> my_badges(App app);
// `period` ("month" or "all") goes into the query percent-encoded; an `id` that could not stand as one segment
// of the path ("..", a "/", ...) is refused with "Bad user id" before anything is sent.
Result<json::Json> squad_leaderboard(App app, const std::string& period);
Result<json::Json> user_profile(App app, const std::string& id);

}  // namespace zembra
