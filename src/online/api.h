// The conventions of every exchange with the online service: where a request goes, how the login token and a
// body travel, how a reply becomes a JSON value or an error text, and what an expired login does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "online/http_client.h"

namespace zembra {

inline constexpr std::string_view kCantReach = "Can't reach the Zembra! server. Check your internet connection.";
inline constexpr std::string_view kNotLoggedIn = "NOT_LOGGED_IN";
inline constexpr std::string_view kNoAnswer = "The Zembra! server didn't answer";
inline constexpr std::string_view kLoginExpired = "Your login expired. Log in again under Account.";
inline constexpr std::string_view kLogInFirst = "Log in under Account first.";
inline constexpr std::string_view kBadServerReply = "bad server reply";

// The largest reply the service's records come in; anything larger is read as an unreadable reply.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// The largest reply of a request the front end passes through.
inline constexpr std::size_t kMaxPassThroughReplyBytes = 16 * 1024 * 1024;

// A request to the service: the base address followed by `path` unchanged (no escaping, no slash added), with
// the minimum rate of a command's request and replies bounded by kMaxReplyBytes.
http::Request service_request(std::string_view method, std::string_view path);

// What a request may take beyond the conventions.
struct ApiLimits {
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // How long the reply may take once the request was sent whole (see http::Request::reply_wait).
  std::optional<std::chrono::seconds> reply_wait = std::nullopt;
};
// The confirmation of files just uploaded, whose reply may take a while.
inline constexpr ApiLimits kAfterUpload{kMaxReplyBytes, http::kUploadReplyWait};

// The text of a request that got no reply: "Can't reach ..." for a connection failure or a time-out, else
// "Network error: {}" with the client's own description.
std::string send_failure_text(const http::Failure& failure);

// What a caller does with a 2xx reply, which decides what a body that was cut short (past its bound, closed
// early, ended by the minimum rate) or that repeats a key at any depth gives. Either body counts as unreadable:
// - Act: an order that the service took is done; such a body is the value null (as an empty or non-JSON one
//   is), so a member the caller looks for in it is missing.
// - Read: the value is what the caller shows or reads as a record; such a body fails the request ("The Zembra!
//   server didn't answer" for a cut one, "duplicate field `{key}`" for a repeated key), never an empty value.
enum class ReplyUse { Act, Read };

// Sends a request and reads its reply with read_api_reply.
Result<json::Json> send_api(const http::Request& request, ReplyUse use);

// Status 200-299: the body as JSON (null when it is empty or not JSON; a cut body or a repeated key as `use`
// says). 401: "NOT_LOGGED_IN". Any other status: the body's string "error" member, else "The Zembra! server
// didn't answer". Objects keep their members in the service's order.
Result<json::Json> read_api_reply(const http::Response& response, ReplyUse use);

// Any method with a JSON body (null goes out as the four characters null), the bearer token and the JSON
// content type.
Result<json::Json> api_request(std::string_view method, std::string_view path, std::string_view token,
                               const json::Json& body, ReplyUse use, const ApiLimits& limits = {});
// GET with the bearer token and no body; its reply is read (ReplyUse::Read).
Result<json::Json> api_get_json(std::string_view token, std::string_view path, const ApiLimits& limits = {});

// The text a command replies with. An error that mentions "NOT_LOGGED_IN" becomes "Your login expired. Log in
// again under Account." and ends the login (end_login) when it is still the one the failed request was sent
// with, `sent_token`: a reply to an older login must not end a newer one. Any other text is returned unchanged.
std::string map_api_error(App app, std::string error, std::string_view sent_token);

// A copy of the login token, or "Log in under Account first.".
Result<std::string> require_token(App app);

// Forgets the login `token` when the slot still holds it: the slot is emptied, account.bin deleted unless it
// holds another login by now (a failure ignored) and "account-changed" sent with null. False when the slot
// held another login or none.
bool end_login(App app, std::string_view token);

// Whether the slot still holds `token`.
bool login_is(App app, std::string_view token);

// A user, squad or report id that may stand as one segment of a service path: not empty, no "." or "..", no
// blank, control character, "/", "\\", "?", "#" or "%" (which would send the request, with the login, to
// another route).
bool path_id_allowed(std::string_view id);

}  // namespace zembra
