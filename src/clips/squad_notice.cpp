/*
 * Sends the service a notice of the user's squad clip without blocking the caller, and tags the
 * clip with the moment id that comes back. start_tell_squad checks the setting, the login token
 * and a recently seen game, then hands a self-contained notice to a detached thread. tell_squad
 * posts, reads the reply, updates the clip store under its lock and emits the clip again.
 */
#include "clips/squad_notice.h"

#include <thread>

#include "clips/clip_metadata.h"
#include "clips/library.h"
#include "clips/save_requests.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "online/api.h"

namespace zembra {

using json::Json;

void tell_squad(App app, const SquadNotice& notice) {
  Json body = Json::object();
  body["game"] = notice.game;
  body["seconds"] = notice.seconds;
  auto reply = api_request("POST", "/api/squad/clip", notice.token, body, ReplyUse::Act);
  if (!reply) {
    log_fmt("[squad] couldn't tell the squad: {}", reply.error());
    return;
  }
  if (!reply->is_object()) return;
  auto moment = reply->find("moment");
  // A reply without a string "moment" ends here, leaving the clip untagged.
  if (moment == reply->end() || !moment->is_string()) return;
  std::string id = moment->get<std::string>();
  log_fmt("[squad] told the squad: {} ({})", notice.game, id);
  // Tagging and building happen under one lock, so the clip sent out already carries the new tag.
  auto clip = app.state.clips.with_locked([&](ClipStore& store) {
    set_clip_squad_tag(store, notice.clip, SquadTag{id, std::nullopt});
    return build_clip(notice.clip, store);
  });
  // A clip renamed or deleted meanwhile keeps its tag under the old name and is not shown again.
  if (clip) (void)emit_clip_saved(app, *clip);
}

void start_tell_squad(App app, std::uint32_t seconds, const std::filesystem::path& clip) {
  if (!app.state.settings.with_locked([](const Settings& s) { return s.squad_clips; })) return;
  auto token = app.state.token.copy();
  if (!token) return;
  constexpr std::uint64_t kLastGameSeconds = 120;
  auto game = cached_current_game(last_game(), kLastGameSeconds);
  if (!game) return;
  // The notice is captured by value, so the detached thread keeps its own token, game and path
  // after this returns.
  std::thread([app, notice = SquadNotice{*token, *game, seconds, clip}] { tell_squad(app, notice); }).detach();
}

}  // namespace zembra
