/*
 * Runs the administrator's commands against the service: listing users and reports, setting a
 * user's quota, forcing an update and keeping a report. User lists are read into `AdminUser`
 * records and written back, so the front end gets each record in a fixed order with unknown
 * members kept. Orders go through admin_order, which reads no answer. Every id is checked with
 * path_id_allowed before it is placed in a path, so a rejected id makes no request.
 */
#include "online/admin.h"

#include <array>

#include "online/api.h"

namespace zembra {

using json::Json;

namespace {

// The order of the entries matches write_admin_user; the flag beside each name is passed to the
// open-record reader together with its reader.
constexpr std::array<json::OpenField<AdminUser>, 9> kUserFields{{
    {"id", true, [](AdminUser& u, const Json& v) { return json::read_into(u.id, v, json::read_string); }},
    {"name", true, [](AdminUser& u, const Json& v) { return json::read_into(u.name, v, json::read_string); }},
    {"avatar", false,
     [](AdminUser& u, const Json& v) { return json::read_into(u.avatar, v, json::read_optional_string); }},
    {"quota", true, [](AdminUser& u, const Json& v) { return json::read_into(u.quota, v, json::read_u64); }},
    {"used", true, [](AdminUser& u, const Json& v) { return json::read_into(u.used, v, json::read_u64); }},
    {"last_seen", true, [](AdminUser& u, const Json& v) { return json::read_into(u.last_seen, v, json::read_i64); }},
    {"app_version", false,
     [](AdminUser& u, const Json& v) { return json::read_into(u.app_version, v, json::read_optional_string); }},
    {"profile_url", false,
     [](AdminUser& u, const Json& v) { return json::read_into(u.profile_url, v, json::read_optional_string); }},
    {"update_sent", false,
     [](AdminUser& u, const Json& v) { return json::read_into(u.update_sent, v, json::read_bool); }},
}};

// TRY stops at the first element that fails to read, so one bad user fails the whole list rather
// than dropping that entry.
Result<Json> admin_users_from(const Json& reply) {
  if (!reply.is_array()) return fail(json::invalid_type(reply, "a sequence"));
  Json out = Json::array();
  for (const auto& element : reply) out.push_back(write_admin_user(TRY(read_admin_user(element))));
  return out;
}

// An order to the service whose answer is not read.
Result<void> admin_order(App app, std::string_view method, const std::string& path, const Json& body) {
  // Both a failed request and an error status go through map_api_error, and a success returns
  // nothing of the reply's body.
  std::string token = TRY(require_token(app));
  auto reply = api_request(method, path, token, body, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return {};
}

// For example, id "42" with action "/quota" gives "/api/admin/users/42/quota".
Result<std::string> user_path(const std::string& id, std::string_view action) {
  if (!path_id_allowed(id)) return fail("Bad user id");
  return "/api/admin/users/" + id + std::string(action);
}

}  // namespace

Result<AdminUser> read_admin_user(const Json& value) {
  return json::read_open_record<AdminUser>(value, "struct AdminUser", kUserFields, &AdminUser::extra, AdminUser{});
}

Json write_admin_user(const AdminUser& user) {
  Json out = Json::object();
  out["id"] = user.id;
  out["name"] = user.name;
  out["avatar"] = json::optional_string(user.avatar);
  out["quota"] = user.quota;
  out["used"] = user.used;
  out["last_seen"] = user.last_seen;
  out["app_version"] = json::optional_string(user.app_version);
  out["profile_url"] = json::optional_string(user.profile_url);
  out["update_sent"] = user.update_sent;
  json::append_extra(out, user.extra);
  return out;
}

Result<Json> admin_users(App app) {
  std::string token = TRY(require_token(app));
  auto reply = api_get_json(token, "/api/admin/users");
  // A failed request is passed on as is, so transport errors and shape errors both reach
  // map_api_error below.
  auto users = reply ? admin_users_from(*reply) : reply;
  if (!users) return fail(map_api_error(app, std::move(users).error(), token));
  return users;
}

Result<void> admin_set_quota(App app, const std::string& id, double gb) {
  // The path is built first, so a bad id fails with "Bad user id" before the token is looked at.
  std::string path = TRY(user_path(id, "/quota"));
  Json body = Json::object();
  body["quota_gb"] = gb;  // a double: written with its fraction (5.0)
  return admin_order(app, "PUT", path, body);
}

Result<void> admin_force_update(App app, const std::string& id) {
  // The order carries no body; any id the check refuses fails before admin_order runs.
  return admin_order(app, "POST", TRY(user_path(id, "/update")), nullptr);
}

Result<Json> admin_reports(App app) {
  std::string token = TRY(require_token(app));
  // Unlike the user list, the reports reply is handed to the front end unread.
  auto reply = api_get_json(token, "/api/admin/reports");
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return reply;
}

Result<void> admin_keep_report(App app, const std::string& id) {
  // Same check as for user ids, with its own sentence.
  if (!path_id_allowed(id)) return fail("Bad report id");
  return admin_order(app, "POST", "/api/admin/reports/" + id + "/keep", nullptr);
}

}  // namespace zembra
