#include "online/api.h"

#include <fmt/format.h>

#include <system_error>

#include "core/events.h"
#include "online/service.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

http::Request service_request(std::string_view method, std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = service_base() + std::string(path);
  return request;
}

std::string send_failure_text(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::Other) return fmt::format("Network error: {}", failure.description);
  return std::string(kCantReach);
}

Result<Json> read_api_reply(const http::Response& response) {
  Json value = nullptr;
  if (response.body_complete) {
    // Each key once (the later wins), as the service's JSON is read everywhere else.
    if (auto parsed = json::parse_args(response.body)) value = std::move(*parsed);
  }
  if (response.status >= 200 && response.status <= 299) return value;
  if (response.status == 401) return fail(std::string(kNotLoggedIn));
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::string(kNoAnswer));
}

Result<Json> send_api(const http::Request& request) {
  auto response = http::send(request);
  if (!response) return fail(send_failure_text(response.error()));
  return read_api_reply(*response);
}

Result<Json> api_request(std::string_view method, std::string_view path, std::string_view token, const Json& body) {
  http::Request request = service_request(method, path);
  request.bearer = std::string(token);
  request.body = json::dump_compact(body);
  request.headers.push_back("Content-Type: application/json");
  return send_api(request);
}

Result<Json> api_get_json(std::string_view token, std::string_view path) {
  http::Request request = service_request("GET", path);
  request.bearer = std::string(token);
  return send_api(request);
}

void end_login(App app) {
  app.state.token.set(std::nullopt);
  std::error_code ec;
  fs::remove(app.state.data_dir / "account.bin", ec);
  app.desktop.emit(events::kAccountChanged, "null");
}

std::string map_api_error(App app, std::string error) {
  if (error.find(kNotLoggedIn) == std::string::npos) return error;
  end_login(app);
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
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  }
  return true;
}

}  // namespace zembra
