/*
 * Reads and writes the service's account record and runs the account commands. Each command copies
 * the login token from the app state and sends one request through the API helpers. A failure
 * becomes the user's sentence through map_api_error, and a success goes to the front end as a `Me`
 * rewritten by write_me, with unknown members after the known ones. Logout and unlink announce the
 * change with an account-changed event carrying null.
 */
#include "online/account.h"

#include <array>
#include <span>
#include <system_error>

#include "core/events.h"
#include "games/playtime.h"
#include "online/api.h"
#include "online/stats_upload.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The members in the order they are written.
constexpr std::array<json::OpenField<Me>, 17> kMeFields{{
    {"id", true, [](Me& m, const Json& v) { return json::read_into(m.id, v, json::read_string); }},
    {"name", true, [](Me& m, const Json& v) { return json::read_into(m.name, v, json::read_string); }},
    {"avatar", false, [](Me& m, const Json& v) { return json::read_into(m.avatar, v, json::read_optional_string); }},
    {"quota", true, [](Me& m, const Json& v) { return json::read_into(m.quota, v, json::read_u64); }},
    {"used", true, [](Me& m, const Json& v) { return json::read_into(m.used, v, json::read_u64); }},
    {"admin", true, [](Me& m, const Json& v) { return json::read_into(m.admin, v, json::read_bool); }},
    {"open_reports", false, [](Me& m, const Json& v) { return json::read_into(m.open_reports, v, json::read_u32); }},
    {"keep_days", true, [](Me& m, const Json& v) { return json::read_into(m.keep_days, v, json::read_u32); }},
    {"max_clip", true, [](Me& m, const Json& v) { return json::read_into(m.max_clip, v, json::read_u64); }},
    {"contact", false, [](Me& m, const Json& v) { return json::read_into(m.contact, v, json::read_optional_string); }},
    {"discord", false, [](Me& m, const Json& v) { return json::read_into(m.discord, v, json::read_bool); }},
    {"google", false, [](Me& m, const Json& v) { return json::read_into(m.google, v, json::read_bool); }},
    {"google_available", false, [](Me& m, const Json& v) { return json::read_into(m.google_available, v, json::read_bool); }},
    {"handle", false, [](Me& m, const Json& v) { return json::read_into(m.handle, v, json::read_optional_string); }},
    {"profile_url", false, [](Me& m, const Json& v) { return json::read_into(m.profile_url, v, json::read_optional_string); }},
    {"profile_hidden", false, [](Me& m, const Json& v) { return json::read_into(m.profile_hidden, v, json::read_bool); }},
    {"playtime_hidden", false, [](Me& m, const Json& v) { return json::read_into(m.playtime_hidden, v, json::read_bool); }},
}};

}  // namespace

// The table supplies one reader per known member, starting from a default `Me`; any member the
// table does not name is kept in `extra`, so nothing the service adds is lost.
Result<Me> read_me(const Json& value) {
  return json::read_open_record<Me>(value, "struct Me", kMeFields, &Me::extra, Me{});
}

// A failed request passes its error through unchanged; a reply that arrived but has the wrong
// shape fails with the reader's description instead.
Result<Me> me_from_reply(Result<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  return read_me(*reply);
}

// Same order as the reading table, so read_me followed by write_me gives the front end the
// service's record with absent texts as null.
Json write_me(const Me& me) {
  Json out = Json::object();
  out["id"] = me.id;
  out["name"] = me.name;
  out["avatar"] = json::optional_string(me.avatar);
  out["quota"] = me.quota;
  out["used"] = me.used;
  out["admin"] = me.admin;
  out["open_reports"] = me.open_reports;
  out["keep_days"] = me.keep_days;
  out["max_clip"] = me.max_clip;
  out["contact"] = json::optional_string(me.contact);
  out["discord"] = me.discord;
  out["google"] = me.google;
  out["google_available"] = me.google_available;
  out["handle"] = json::optional_string(me.handle);
  out["profile_url"] = json::optional_string(me.profile_url);
  out["profile_hidden"] = me.profile_hidden;
  out["playtime_hidden"] = me.playtime_hidden;
  json::append_extra(out, me.extra);
  return out;
}

Result<Json> account_me(App app) {
  auto token = app.state.token.copy();
  if (!token) return Json(nullptr);
  auto me = fetch_me(*token);
  if (me) return write_me(*me);
  // The error is mapped before the token is read again, so anything map_api_error does to this
  // login is already visible to the check below.
  std::string text = map_api_error(app, std::move(me).error(), *token);
  // Logged out meanwhile (this expired login, or another task): the account is simply gone.
  if (!app.state.token.copy()) return Json(nullptr);
  return fail(std::move(text));
}

void account_logout(App app) {
  // Taking the token out under its lock means a second logout finds the slot empty and sends no
  // request; the saved login file is removed with an error code, so a missing file does not stop
  // the logout.
  auto token = app.state.token.with_locked([](std::optional<std::string>& slot) { return std::exchange(slot, {}); });
  std::error_code ec;
  fs::remove(app.state.data_dir / "account.bin", ec);
  if (token) (void)api_request("POST", "/api/auth/logout", *token, nullptr, ReplyUse::Act);
  app.desktop.emit(events::kAccountChanged, "null");
}

Result<Json> account_unlink(App app, const std::string& provider) {
  std::string token = TRY(require_token(app));
  Json body = Json::object();
  body["provider"] = provider;
  // The reply is read as the account, so a malformed answer fails the command even though the
  // service may already have unlinked.
  auto me = me_from_reply(api_request("POST", "/api/auth/unlink", token, body, ReplyUse::Read));
  if (!me) return fail(map_api_error(app, std::move(me).error(), token));
  app.desktop.emit(events::kAccountChanged, "null");
  return write_me(*me);
}

bool account_google_available() {
  http::Request request = service_request("GET", "/api/health");
  request.total_timeout = std::chrono::seconds(10);
  auto response = http::send(request);
  // Only a complete body counts; a reply cut short by the 10-second limit answers false.
  if (!response || !response->body_complete) return false;
  // Read as every service reply is: a reply that repeats a key says nothing for sure.
  auto parsed = json::parse_text_noting_repeats(response->body);
  if (!parsed || parsed->repeated_key || !parsed->value.is_object()) return false;
  const Json& value = parsed->value;
  auto google = value.find("google");
  // Only a JSON true counts: a missing key, a string "true" or a number all give false.
  return google != value.end() && google->is_boolean() && google->get<bool>();
}

Result<void> delete_account(App app) {
  std::string token = TRY(require_token(app));
  auto reply = api_request("DELETE", "/api/me", token, nullptr, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  (void)end_login(app, token);
  return {};
}

Result<Json> account_set_profile(App app, const Json& patch) {
  std::string token = TRY(require_token(app));
  auto me = me_from_reply(api_request("POST", "/api/profile", token, patch, ReplyUse::Read));
  if (!me) return fail(map_api_error(app, std::move(me).error(), token));
  // The playtime upload runs only after the profile change succeeded, and its failure is ignored,
  // so the command's result depends on the profile reply alone.
  if (!me->playtime_hidden) (void)upload_playtime(token, playtime_summary());
  return write_me(*me);
}

}  // namespace zembra
