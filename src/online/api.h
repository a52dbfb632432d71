// The conventions of every exchange with the online service: where a request goes, how the login token and a
// body travel, how a reply becomes a JSON value or an error text, and what an expired login does.
#pragma once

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

// A request to the service: the base address followed by `path` unchanged (no escaping, no slash added).
http::Request service_request(std::string_view method, std::string_view path);

// The text of a request that got no reply: "Can't reach ..." for a connection failure or a time-out, else
// "Network error: {}" with the client's own description.
std::string send_failure_text(const http::Failure& failure);

// Sends a request and reads its reply with read_api_reply.
Result<json::Json> send_api(const http::Request& request);

// Status 200-299: the body as JSON (null when it is empty, cut short or not JSON). 401: "NOT_LOGGED_IN".
// Any other status: the body's string "error" member, else "The Zembra! server didn't answer".
Result<json::Json> read_api_reply(const http::Response& response);

// Any method with a JSON body (null goes out as the four characters null), the bearer token and the JSON
// content type.
Result<json::Json> api_request(std::string_view method, std::string_view path, std::string_view token,
                               const json::Json& body);
// GET with the bearer token and no body.
Result<json::Json> api_get_json(std::string_view token, std::string_view path);

// The text a command replies with. An error that mentions "NOT_LOGGED_IN" ends the login first (end_login)
// and becomes "Your login expired. Log in again under Account."; any other text is returned unchanged.
std::string map_api_error(App app, std::string error);

// A copy of the login token, or "Log in under Account first.".
Result<std::string> require_token(App app);

// Forgets the login: the token slot is emptied, account.bin deleted (a failure ignored) and "account-changed"
// sent with null.
void end_login(App app);

// A user, squad or report id that may stand as one segment of a service path: not empty, no "." or "..", no
// blank, control character, "/", "\\", "?", "#" or "%" (which would send the request, with the login, to
// another route).
bool path_id_allowed(std::string_view id);

}  // namespace zembra
