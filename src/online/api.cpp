/*
 * Builds requests to the service, sends them and turns replies into JSON or an error text.
 * api_request and api_get_json build on limited_request, which starts from service_request's
 * defaults and then puts in the caller's token and limits. send_api passes the request to
 * http::send and the reply to read_api_reply, which reads the body once through read_body.
 * map_api_error turns a "NOT_LOGGED_IN" failure into end_login, which shares the token slot and
 * account.bin with login_is and require_token.
 */
#include "online/api.h"

#include <fmt/format.h>

#include <system_error>

#include "core/events.h"
#include "core/login_token.h"
#include "online/service.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

http::Request service_request(std::string_view method, std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = service_base() + std::string(path);
  request.min_rate = http::kInteractiveRate;
  request.max_reply_bytes = kMaxReplyBytes;
  return request;
}

// Connection failures and time-outs both get the same "Can't reach" text.
std::string send_failure_text(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::Other) return fmt::format("Network error: {}", failure.description);
  return std::string(kCantReach);
}

namespace {

// The body of a reply read once: its value, or why a reader may not take it.
struct ReplyBody {
  Json value = nullptr;
  std::optional<std::string> unreadable;  // a cut body or a repeated key
};

ReplyBody read_body(const http::Response& response) {
  if (!response.body_complete) return {nullptr, std::string(kNoAnswer)};
  auto parsed = json::parse_text_noting_repeats(response.body);
  // An empty or non-JSON body gives null with no reason, so even ReplyUse::Read takes it as null.
  if (!parsed) return {};
  if (parsed->repeated_key) return {nullptr, json::duplicate_field(*parsed->repeated_key)};
  return {std::move(parsed->value), std::nullopt};
}

http::Request limited_request(std::string_view method, std::string_view path, std::string_view token,
                              const ApiLimits& limits) {
  http::Request request = service_request(method, path);
  request.bearer = std::string(token);
  // These replace the bounds service_request set, so the default ApiLimits keeps kMaxReplyBytes.
  request.max_reply_bytes = limits.max_reply_bytes;
  request.reply_wait = limits.reply_wait;
  return request;
}

}  // namespace

Result<Json> read_api_reply(const http::Response& response, ReplyUse use) {
  ReplyBody body = read_body(response);
  if (response.status >= 200 && response.status <= 299) {
    if (body.unreadable && use == ReplyUse::Read) return fail(std::move(*body.unreadable));
    return std::move(body.value);
  }
  // Checked before the body, so a 401 never shows the service's own "error" text.
  if (response.status == 401) return fail(std::string(kNotLoggedIn));
  // A cut or repeated-key body is null here, so it falls through to "didn't answer".
  if (body.value.is_object()) {
    auto error = body.value.find("error");
    if (error != body.value.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::string(kNoAnswer));
}

Result<Json> send_api(const http::Request& request, ReplyUse use) {
  auto response = http::send(request);
  if (!response) return fail(send_failure_text(response.error()));
  return read_api_reply(*response, use);
}

Result<Json> api_request(std::string_view method, std::string_view path, std::string_view token, const Json& body,
                         ReplyUse use, const ApiLimits& limits) {
  http::Request request = limited_request(method, path, token, limits);
  // A null body goes out as the text null, not as an empty body.
  request.body = json::dump_compact(body);
  request.headers.push_back("Content-Type: application/json");
  return send_api(request, use);
}

Result<Json> api_get_json(std::string_view token, std::string_view path, const ApiLimits& limits) {
  return send_api(limited_request("GET", path, token, limits), ReplyUse::Read);
}

bool login_is(App app, std::string_view token) {
  return app.state.token.with_locked([&](const std::optional<std::string>& slot) { return slot == token; });
}

bool end_login(App app, std::string_view token) {
  bool ended = app.state.token.with_locked([&](std::optional<std::string>& slot) {
    // The compare and the reset happen under one lock, so a login stored meanwhile is never
    // cleared.
    if (slot != token) return false;
    slot.reset();
    return true;
  });
  if (!ended) return false;
  // A login that finished meanwhile has stored its token before it took the slot; its file stays.
  auto stored = read_login_token(app.state.data_dir);
  // The file is removed when it can't be read or holds this same token; a failed removal is
  // ignored.
  if (!stored || *stored == token) {
    std::error_code ec;
    fs::remove(app.state.data_dir / "account.bin", ec);
  }
  app.desktop.emit(events::kAccountChanged, "null");
  return true;
}

std::string map_api_error(App app, std::string error, std::string_view sent_token) {
  // A substring match, so any error text containing the marker counts.
  if (error.find(kNotLoggedIn) == std::string::npos) return error;
  (void)end_login(app, sent_token);
  return std::string(kLoginExpired);
}

Result<std::string> require_token(App app) {
  auto token = app.state.token.copy();
  if (!token) return fail(std::string(kLogInFirst));
  return *token;
}

bool path_id_allowed(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    // For example "a/b", "x?y" or "%2e" each fail here.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  }
  return true;
}

}  // namespace zembra
