/*
 * Checks a caller-chosen service request before sending it with the stored login token through the
 * shared API helpers, and rewords every failure through map_api_error.
 */
#include "online/pass_through.h"

#include "online/api.h"

namespace zembra {

using json::Json;

bool service_path_allowed(std::string_view path) {
  if (!path.starts_with("/api/") || path.find("..") != std::string_view::npos) return false;
  for (unsigned char c : path) {
    // Bytes are compared as unsigned, so UTF-8 bytes above 0x7f pass while space, the C0 controls
    // and DEL fail: "/api/a b" is refused on its space.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<Json> account_api(App app, std::string_view method, std::string_view path, const Json& body) {
  if (!service_path_allowed(path)) return fail("Bad path");
  std::string token = TRY(require_token(app));
  const ApiLimits limits{.max_reply_bytes = kMaxPassThroughReplyBytes};
  Result<Json> reply;
  if (method == "GET") {
    reply = api_get_json(token, path, limits);
  } else if (method == "POST" || method == "PUT" || method == "DELETE") {
    reply = api_request(method, path, token, body, ReplyUse::Read, limits);
  } else {
    reply = fail("Unsupported method");
  }
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return reply;
}

}  // namespace zembra
