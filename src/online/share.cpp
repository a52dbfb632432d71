/*
 * Converts between the service's share JSON and Share, and runs the share commands. Reading goes
 * through the kShareFields table, which names each member, whether it is required and how it is
 * read, and keeps unknown members in Share::extra; writing lists the same members by hand and then
 * appends extra. Each command that takes an id builds its path with share_path before taking the
 * token, so a bad id fails before any login check, and every service error is reworded through
 * map_api_error with the token that was used.
 */
#include "online/share.h"

#include <array>
#include <cmath>

#include "online/api.h"

namespace zembra {

using json::Json;

namespace {

Result<std::optional<double>> read_optional_f64(const Json& value) {
  return json::read_optional<double>(value, json::read_f64);
}

Result<std::optional<std::int64_t>> read_optional_i64(const Json& value) {
  return json::read_optional<std::int64_t>(value, json::read_i64);
}

// The members in the order they are written; a missing required one is named in this order too.
constexpr std::array<json::OpenField<Share>, 13> kShareFields{{
    {"id", true, [](Share& s, const Json& v) { return json::read_into(s.id, v, json::read_string); }},
    {"kind", false, [](Share& s, const Json& v) { return json::read_into(s.kind, v, json::read_string); }},
    {"url", true, [](Share& s, const Json& v) { return json::read_into(s.url, v, json::read_string); }},
    {"video", false, [](Share& s, const Json& v) { return json::read_into(s.video, v, json::read_string); }},
    {"image", false, [](Share& s, const Json& v) { return json::read_into(s.image, v, json::read_optional_string); }},
    {"title", true, [](Share& s, const Json& v) { return json::read_into(s.title, v, json::read_string); }},
    {"game", false, [](Share& s, const Json& v) { return json::read_into(s.game, v, json::read_optional_string); }},
    {"size", true, [](Share& s, const Json& v) { return json::read_into(s.size, v, json::read_u64); }},
    {"duration", false, [](Share& s, const Json& v) { return json::read_into(s.duration, v, read_optional_f64); }},
    {"views", true, [](Share& s, const Json& v) { return json::read_into(s.views, v, json::read_u64); }},
    {"created", true, [](Share& s, const Json& v) { return json::read_into(s.created, v, json::read_i64); }},
    {"expires", false, [](Share& s, const Json& v) { return json::read_into(s.expires, v, read_optional_i64); }},
    {"already", false, [](Share& s, const Json& v) { return json::read_into(s.already, v, json::read_bool); }},
}};

// The service's path of one share, or of one of its actions.
Result<std::string> share_path(const std::string& id, std::string_view action = {}) {
  // The id is checked here so that no caller's id can change the route; the action is fixed by the
  // callers, so id "abc" with "/report" gives "/api/shares/abc/report".
  if (!share_id_allowed(id)) return fail("Bad share id");
  return "/api/shares/" + id + std::string(action);
}

}  // namespace

Result<Share> read_share(const Json& value) {
  return json::read_open_record<Share>(value, "struct Share", kShareFields, &Share::extra, Share{});
}

Json share_json(const Share& share) {
  Json out = Json::object();
  out["id"] = share.id;
  out["kind"] = share.kind;
  out["url"] = share.url;
  out["video"] = share.video;
  out["image"] = json::optional_string(share.image);
  out["title"] = share.title;
  out["game"] = json::optional_string(share.game);
  out["size"] = share.size;
  // Always with a fraction (12 is written 12.0), as a float.
  out["duration"] = share.duration && std::isfinite(*share.duration) ? Json(*share.duration) : Json(nullptr);
  out["views"] = share.views;
  out["created"] = share.created;
  // An absent expiry is written as null rather than left out, so a share kept forever writes
  // "expires":null.
  out["expires"] = share.expires ? Json(*share.expires) : Json(nullptr);
  out["already"] = share.already;
  json::append_extra(out, share.extra);
  return out;
}

std::string write_share(const Share& share) { return json::dump_compact(share_json(share)); }

bool share_id_allowed(std::string_view id) { return path_id_allowed(id); }

Result<std::string> account_shares(App app) {
  std::string token = TRY(require_token(app));
  // The listing runs in a lambda so that every TRY failure inside it, whether from the request or
  // from one bad element, comes out as a single Result and passes through map_api_error below.
  auto listed = [&]() -> Result<std::string> {
    Json reply = TRY(api_get_json(token, "/api/shares"));
    // A reply that is not an array fails with the JSON reader's type description before any
    // element is read.
    if (!reply.is_array()) return fail(json::invalid_type(reply, "a sequence"));
    std::string out = "[";
    for (const auto& element : reply) {
      // A comma goes before every element but the first, because the string is still just "["
      // until one element is written.
      if (out.size() > 1) out += ',';
      // Each element is read and then written back, so unknown members pass through via extra and
      // the known members come out in share_json's order.
      out += write_share(TRY(read_share(element)));
    }
    return out + "]";
  }();
  if (!listed) return fail(map_api_error(app, std::move(listed).error(), token));
  return listed;
}

Result<void> delete_share(App app, const std::string& id) {
  std::string path = TRY(share_path(id));
  std::string token = TRY(require_token(app));
  auto reply = api_request("DELETE", path, token, nullptr, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return {};
}

Result<void> report_share(App app, const std::string& id, const std::string& reason, const std::string& note) {
  std::string path = TRY(share_path(id, "/report"));
  std::string token = TRY(require_token(app));
  Json body = Json::object();
  body["note"] = note;
  body["reason"] = reason;
  auto reply = api_request("POST", path, token, body, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return {};
}

Result<Json> react_share(App app, const std::string& id, const std::string& emoji) {
  std::string path = TRY(share_path(id, "/react"));
  std::string token = TRY(require_token(app));
  Json body = Json::object();
  body["emoji"] = emoji;
  auto reply = api_request("POST", path, token, body, ReplyUse::Act);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  // The reply is passed on as the service gave it, with no check of its shape.
  return reply;
}

}  // namespace zembra
