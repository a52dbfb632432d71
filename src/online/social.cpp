/*
 * Four reads of the social pages, all built on social_get: it takes the login's token, makes a GET
 * request to the path and hands the JSON back unchanged, turning any failure into the app's
 * message through map_api_error.
 */
#include "online/social.h"

#include "common/text.h"
#include "online/api.h"

namespace zembra {

using json::Json;

namespace {

// Without a token the TRY returns its failure before any request is made; a failed request is
// mapped with the token that was used for it.
Result<Json> social_get(App app, const std::string& path) {
  std::string token = TRY(require_token(app));
  auto reply = api_get_json(token, path);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return reply;
}

}  // namespace

Result<Json> feed_get(App app) { return social_get(app, "/api/feed"); }

Result<Json> my_badges(App app) { return social_get(app, "/api/badges"); }

Result<Json> squad_leaderboard(App app, const std::string& period) {
  return social_get(app, "/api/squad/leaderboard?period=" + text::percent_encode(period));
}

Result<Json> user_profile(App app, const std::string& id) {
  // This check runs before the token is looked up, so a bad id is refused even when the user is
  // logged out.
  if (!path_id_allowed(id)) return fail("Bad user id");
  return social_get(app, "/api/users/" + id);
}

}  // namespace zembra
