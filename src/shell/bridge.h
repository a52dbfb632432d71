// The app's side of the bridge between pages and back end: what the page's script sees, how a call from a page
// reaches the dispatcher (or the built-in commands and their grant), and how the app's own pages are served.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "shell/dispatcher.h"

namespace zembra {

inline constexpr std::string_view kAppOrigin = "zembra://app";

// One call as a window (or the test bridge acting as one) makes it.
struct BridgeCall {
  std::string window;  // "main" or "snip"
  bool own_page = false;  // the page was served by the app itself
  std::string name;
  json::Json args = json::Json::object();
  std::optional<std::string> raw_body;
  std::map<std::string, std::string> headers;
  std::function<void(Reply)> reply;
};

// Routes a call; runs on the main loop. Every call gets exactly one reply.
void handle_bridge_call(App app, BridgeCall call);

// A call message as the page script posts it: {"cmd": name, "args": {...}} (raw bodies as {"raw": base64,
// "headers": {...}}). Malformed messages are answered with an error.
void handle_page_message(App app, const std::string& window, const std::string& page_uri, const std::string& message,
                         std::function<void(bool ok, std::string body)> respond);

// The origin ("http://127.0.0.1:8123") of the online service that a test build was pointed at through
// ZEMBRA_SERVICE_URL: the pages show its pictures and videos as they show https ones. Empty in every other build
// and run, and when the address given is not a plain http or https one.
std::string replaced_service_origin();

// The script every page gets before its own: window.__ZEMBRA__ with invoke, listen, convertFileSrc and
// serviceOrigin (the replaced service's origin, or null).
std::string page_bridge_script(const std::string& file_base_url, const std::string& service_origin);

// The page's Content-Security-Policy: scripts from the app only; images and media from the app, the file
// server, https and blob, and from `service_origin` when it is not empty.
std::string content_security_policy(const std::string& file_base_url, const std::string& service_origin);

struct AppResource {
  int status;
  std::string content_type;
  std::string body;
};
// The embedded front end for a request path, and the raw replies waiting for their page (once each);
// "asset not found: <path>" with 500 when nothing matches.
AppResource serve_app_path(const std::string& path);

}  // namespace zembra
