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

// The script every page gets before its own: window.__ZEMBRA__ with invoke, listen and convertFileSrc.
std::string page_bridge_script(const std::string& file_base_url);

// The page's Content-Security-Policy: scripts from the app only; images and media from the app, the file
// server, https and blob.
std::string content_security_policy(const std::string& file_base_url);

struct AppResource {
  int status;
  std::string content_type;
  std::string body;
};
// The embedded front end for a request path, and the raw replies waiting for their page (once each);
// "asset not found: <path>" with 500 when nothing matches.
AppResource serve_app_path(const std::string& path);

}  // namespace zembra
