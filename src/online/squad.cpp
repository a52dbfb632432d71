/*
 * Reads the service's squad replies into Squad records, using field tables and the shared JSON
 * record readers, and writes them back out as JSON for the front end. Show, create, join and
 * remove each take the login's token, call the service and pass the reply through squad_result.
 * That helper maps a failed request or a failed reading through map_api_error and, only for create
 * and join, wakes the feed poller. Leave sends its request and discards the reply.
 */
#include "online/squad.h"

#include <array>

#include "online/api.h"
#include "online/feed_wake.h"

namespace zembra {

using json::Json;

namespace {

// The flag is false only for the two optional strings, avatar and profile_url. Any other key of a
// member object is kept in SquadMember::extra by read_open_record.
constexpr std::array<json::OpenField<SquadMember>, 7> kMemberFields{{
    {"id", true, [](SquadMember& m, const Json& v) { return json::read_into(m.id, v, json::read_string); }},
    {"name", true, [](SquadMember& m, const Json& v) { return json::read_into(m.name, v, json::read_string); }},
    {"avatar", false,
     [](SquadMember& m, const Json& v) { return json::read_into(m.avatar, v, json::read_optional_string); }},
    {"online", true, [](SquadMember& m, const Json& v) { return json::read_into(m.online, v, json::read_bool); }},
    {"you", true, [](SquadMember& m, const Json& v) { return json::read_into(m.you, v, json::read_bool); }},
    {"owner", true, [](SquadMember& m, const Json& v) { return json::read_into(m.owner, v, json::read_bool); }},
    {"profile_url", false,
     [](SquadMember& m, const Json& v) { return json::read_into(m.profile_url, v, json::read_optional_string); }},
}};

// A members list is read item by item with read_squad_member, and a failing item fails the whole
// list.
Result<std::vector<SquadMember>> read_members(const Json& value) { return json::read_list<SquadMember>(value, read_squad_member); }

// Squad has no extra map, and read_squad requires all four of these keys.
constexpr std::array<json::Field<Squad>, 4> kSquadFields{{
    {"code", [](Squad& s, const Json& v) { return json::read_into(s.code, v, json::read_string); }},
    {"owner", [](Squad& s, const Json& v) { return json::read_into(s.owner, v, json::read_bool); }},
    {"members", [](Squad& s, const Json& v) { return json::read_into(s.members, v, read_members); }},
    {"max", [](Squad& s, const Json& v) { return json::read_into(s.max, v, json::read_u32); }},
}};

// A reply read as a squad; a failure of the request or of the reading becomes the command's text.
Result<Json> squad_result(App app, std::string_view token, Result<Json> reply, bool wake_feed) {
  // The reading failure is mapped the same way as a request failure, so a malformed squad shows
  // the same kind of message.
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  auto read = read_squad_reply(*reply);
  if (!read) return fail(map_api_error(app, std::move(read).error(), token));
  // The wake comes only after the reply has been read as a squad, so a failed create or join never
  // wakes the poller.
  if (wake_feed) signal_feed_wake();
  return write_squad(read->squad);
}

}  // namespace

Result<SquadMember> read_squad_member(const Json& value) {
  return json::read_open_record<SquadMember>(value, "struct SquadMember", kMemberFields, &SquadMember::extra,
                                             SquadMember{});
}

Result<Squad> read_squad(const Json& value) {
  // Anything but an object is refused here, before the generic record reader sees it.
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Squad"));
  return json::read_record_requiring<Squad>(value, "struct Squad", kSquadFields, {"code", "owner", "members", "max"});
}

Result<SquadReply> read_squad_reply(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct SquadReply"));
  SquadReply reply;
  auto squad = value.find("squad");
  // A missing or null "squad" leaves the reply empty, meaning outside a squad; a squad that is
  // present but malformed fails the whole reply.
  if (squad != value.end() && !squad->is_null()) reply.squad = TRY(read_squad(*squad));
  return reply;
}

Json write_squad(const std::optional<Squad>& squad) {
  // No squad becomes JSON null, which the front end receives as the command's result.
  if (!squad) return nullptr;
  Json members = Json::array();
  for (const auto& m : squad->members) {
    Json member = Json::object();
    member["id"] = m.id;
    member["name"] = m.name;
    member["avatar"] = json::optional_string(m.avatar);
    member["online"] = m.online;
    member["you"] = m.you;
    member["owner"] = m.owner;
    member["profile_url"] = json::optional_string(m.profile_url);
    // The unknown keys that were kept, such as "color", are written back next to the known ones.
    json::append_extra(member, m.extra);
    members.push_back(std::move(member));
  }
  Json out = Json::object();
  out["code"] = squad->code;
  out["owner"] = squad->owner;
  out["members"] = std::move(members);
  out["max"] = squad->max;
  return out;
}

Result<Json> squad_get(App app) {
  std::string token = TRY(require_token(app));
  return squad_result(app, token, api_get_json(token, "/api/squad"), false);
}

Result<Json> squad_create(App app) {
  std::string token = TRY(require_token(app));
  return squad_result(app, token, api_request("POST", "/api/squad", token, nullptr, ReplyUse::Read), true);
}

Result<Json> squad_join(App app, const std::string& code) {
  std::string token = TRY(require_token(app));
  Json body = Json::object();
  body["code"] = code;  // exactly as typed
  return squad_result(app, token, api_request("POST", "/api/squad/join", token, body, ReplyUse::Read), true);
}

Result<void> squad_leave(App app) {
  std::string token = TRY(require_token(app));
  // Read with ReplyUse::Act and then ignored: only success or failure matters here.
  auto reply = api_request("POST", "/api/squad/leave", token, nullptr, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return {};
}

Result<Json> squad_kick(App app, const std::string& id) {
  // The id becomes one segment of the DELETE path, so it is checked before the token is read or
  // anything is sent.
  if (!path_id_allowed(id)) return fail("Bad member id");
  std::string token = TRY(require_token(app));
  return squad_result(app, token, api_request("DELETE", "/api/squad/members/" + id, token, nullptr, ReplyUse::Read), false);
}

}  // namespace zembra
