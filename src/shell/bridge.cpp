/*
 * Carries calls from web pages to the back end and back. A page's script posts a JSON message;
 * handle_page_message turns it into a BridgeCall, and handle_bridge_call refuses pages the app did
 * not serve, runs the granted built-ins here and hands the rest to the dispatcher. Each reply
 * becomes the text the page's promise receives. Byte replies are parked in a small shared queue
 * under a random token and fetched once through serve_app_path.
 */
#include "shell/bridge.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <utility>

#include "build_config.h"
#include "common/guarded.h"
#include "common/random.h"
#include "online/service.h"
#include "platform/desktop.h"
#include "shell/assets.h"
#include "shell/file_dialog.h"
#include "shell/permissions.h"

namespace zembra {

using json::Json;

namespace {

// Answers only the built-ins that need work here: event listening as a no-op, and fullscreen,
// which needs a boolean "value" in an object of arguments; any other granted name is reported as
// not found.
Reply builtin_reply(App app, const BridgeCall& call) {
  // The pages follow events through the script's own listeners; the other granted built-ins have no use here.
  if (call.name == "plugin:event|listen" || call.name == "plugin:event|unlisten") return Reply::json("null");
  if (call.name == "plugin:window|set_fullscreen") {
    auto value = call.args.is_object() && call.args.contains("value") ? json::read_bool(call.args["value"])
                                                                       : Result<bool>(fail("command set_fullscreen missing required key value"));
    if (!value) return Reply::error(invalid_args("value", "plugin:window|set_fullscreen", value.error()));
    app.desktop.set_fullscreen(call.window, *value);
    return Reply::json("null");
  }
  return Reply::error(command_not_found(call.name));
}

// The file chooser answers when the user has chosen or cancelled, which may be long after the call; the page's
// promise waits for it and the main loop goes on meanwhile.
void open_file_dialog(App app, BridgeCall call) {
  auto options = read_file_dialog_options(call.args);
  if (!options) {
    call.reply(Reply::error(invalid_args("options", "plugin:dialog|open", options.error())));
    return;
  }
  // Read before the options are moved into the dialog call, for the callback that shapes the
  // reply.
  bool multiple = options->multiple;
  app.desktop.open_file_dialog(call.window, std::move(*options),
                               [reply = std::move(call.reply), multiple](std::vector<std::filesystem::path> chosen) {
                                 auto text = file_dialog_reply(chosen, multiple);
                                 reply(text ? Reply::json(std::move(*text)) : Reply::error(std::move(text).error()));
                               });
}

// Raw replies can be a whole screen's picture. The page's message channel carries text only, and turning 8 MB
// into base64 and back costs more than the area screenshot may take to open; so the bytes wait here, under a
// token that cannot be guessed, until the page fetches them once from the app's own origin.
constexpr std::string_view kRawPrefix = "/__raw/";
constexpr std::size_t kRawKept = 4;  // replies a page never fetched are dropped beyond this many

Guarded<std::deque<std::pair<std::string, std::string>>>& raw_replies() {
  static auto* kept = new Guarded<std::deque<std::pair<std::string, std::string>>>();
  return *kept;
}

// Keeps the newest four: storing a fifth drops the oldest, whose page then gets 404 when it
// fetches.
std::string keep_raw_reply(std::string bytes) {
  std::string token = random_hex(32);
  raw_replies().with_locked([&](auto& kept) {
    kept.emplace_back(token, std::move(bytes));
    while (kept.size() > kRawKept) kept.pop_front();
  });
  return token;
}

// Removes the entry it returns, so a second fetch with the same token finds nothing.
std::optional<std::string> take_raw_reply(std::string_view token) {
  return raw_replies().with_locked([&](auto& kept) -> std::optional<std::string> {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first != token) continue;
      std::string bytes = std::move(it->second);
      kept.erase(it);
      return bytes;
    }
    return std::nullopt;
  });
}

// Text and JSON replies pass unchanged; a byte reply becomes {"__zembra_raw": "/__raw/<token>",
// "headers": {...}}, which the page script recognises and fetches.
std::string reply_body(Reply reply) {
  if (reply.kind != Reply::Kind::Bytes) return std::move(reply.body);
  Json headers = Json::object();
  for (const auto& [k, v] : reply.headers) headers[k] = v;
  Json out = Json::object();
  out["__zembra_raw"] = std::string(kRawPrefix) + keep_raw_reply(std::move(reply.body));
  out["headers"] = std::move(headers);
  return json::dump_compact(out);
}

// "scheme://host[:port]" of an http or https address, or empty. The origin goes into the page's policy as it
// stands, so only the characters of a host name, an address and a port may pass (no user, no separator).
std::string plain_origin(std::string_view url) {
  std::string_view scheme = url.starts_with("http://") ? "http://" : url.starts_with("https://") ? "https://" : "";
  if (scheme.empty()) return {};
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  bool plain = !authority.empty() && std::ranges::all_of(authority, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  return plain ? std::string(scheme).append(authority) : std::string();
}

}  // namespace

std::string replaced_service_origin() {
  // Outside test-bridge builds, and when the configured address equals the built-in one, there is
  // no replaced origin.
  if (!build::kTestBridge) return {};
  std::string base = configured_service_base();
  return base == build::kServiceUrl ? std::string() : plain_origin(base);
}

void handle_bridge_call(App app, BridgeCall call) {
  // Only pages under the app's own origin may call anything; others get the same wording as a
  // denied command.
  if (!call.own_page) {
    call.reply(Reply::error(fmt::format("Command {} not allowed by ACL", call.name)));
    return;
  }
  if (is_builtin_command(call.name)) {
    if (auto allowed = check_builtin_command(call.name, call.window, call.own_page); !allowed) {
      call.reply(Reply::error(allowed.error()));
      return;
    }
    // The dialog replies later from its callback, so it leaves before the guarded run below, which
    // replies at once.
    if (call.name == "plugin:dialog|open") {
      open_file_dialog(app, std::move(call));
      return;
    }
    auto reply = run_guarded(call.name, [&] { return Result<Reply>(builtin_reply(app, call)); });
    call.reply(reply ? std::move(*reply) : Reply::error(std::move(reply).error()));
    return;
  }
  // The reply function is copied rather than moved into the invocation, since it is still needed
  // here when no command by that name exists.
  Invocation inv{call.name, call.window, std::move(call.args), std::move(call.raw_body), std::move(call.headers),
                 call.reply};
  if (!dispatch_command(app, std::move(inv))) call.reply(Reply::error(command_not_found(call.name)));
}

void handle_page_message(App app, const std::string& window, const std::string& page_uri, const std::string& message,
                         std::function<void(bool ok, std::string body)> respond) {
  auto parsed = json::parse_args(message);
  // A message must be a JSON object with a string "cmd"; anything else is answered at once with a
  // failure.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    respond(false, "the call could not be read");
    return;
  }
  BridgeCall call;
  call.window = window;
  call.own_page = page_uri.starts_with(std::string(kAppOrigin) + "/");
  call.name = (*parsed)["cmd"].get<std::string>();
  if (auto args = parsed->find("args"); args != parsed->end()) call.args = *args;
  // Headers are read only along with a raw body; header values that are not strings are dropped.
  if (auto raw = parsed->find("raw"); raw != parsed->end() && raw->is_string()) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(raw->get<std::string>().c_str(), &len);
    call.raw_body = std::string(reinterpret_cast<char*>(bytes), len);
    g_free(bytes);
    if (auto headers = parsed->find("headers"); headers != parsed->end() && headers->is_object()) {
      for (const auto& [k, v] : headers->items()) {
        if (v.is_string()) call.headers[k] = v.get<std::string>();
      }
    }
  }
  // Errors go to the page with their text as it stands; other replies pass through reply_body,
  // which may park bytes for a later fetch.
  call.reply = [respond](Reply reply) {
    bool ok = reply.kind != Reply::Kind::Error;
    respond(ok, ok ? reply_body(std::move(reply)) : std::move(reply.body));
  };
  handle_bridge_call(app, std::move(call));
}

std::string page_bridge_script(const std::string& file_base_url, const std::string& service_origin) {
  // Doubled braces are literal in the fmt string; the two {} take the file base URL and the
  // service origin as JSON literals, the latter null when empty. The early return keeps a second
  // injection from replacing the frozen object, and dispatch walks a copy of the handler set, so a
  // handler that unlistens does not disturb the loop. convertFileSrc encodes each component and
  // leaves one leading slash: "/home/a b.mp4" becomes files + "/home/a%20b.mp4".
  return fmt::format(R"JS((() => {{
  if (window.__ZEMBRA__) return;
  const files = {};
  const handlers = new Map();
  const post = (message) => window.webkit.messageHandlers.zembra.postMessage(JSON.stringify(message));
  const failure = (e) => {{ throw (e && typeof e.message === 'string') ? e.message : String(e); }};
  // A raw reply is fetched once from the app and handed over as it arrives: a reader of a whole screen's
  // picture can work on the first pieces while the rest is on its way.
  const reply = async (text) => {{
    const value = JSON.parse(text);
    if (value === null || typeof value !== 'object' || typeof value.__zembra_raw !== 'string') return value;
    const response = await fetch(value.__zembra_raw);
    if (!response.ok || !response.body) throw 'the reply could not be read';
    return {{ stream: response.body, headers: value.headers }};
  }};
  window.__ZEMBRA_DISPATCH__ = (event, payload) => {{
    for (const handler of [...(handlers.get(event) || [])]) {{
      try {{ handler(payload); }} catch (e) {{ console.error(e); }}
    }}
  }};
  window.__ZEMBRA__ = Object.freeze({{
    invoke(cmd, args) {{
      return post({{ cmd, args: args ?? {{}} }}).then(reply, failure);
    }},
    invokeRaw(cmd, bytes, headers) {{
      return post({{ cmd, raw: bytes.toBase64(), headers: headers ?? {{}} }}).then(reply, failure);
    }},
    listen(event, handler) {{
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    }},
    convertFileSrc(path) {{
      return files + String(path).split('/').map(encodeURIComponent).join('/').replace(/^\/*/, '/');
    }},
    serviceOrigin: {},
  }});
}})();)JS",
                     Json(file_base_url).dump(), service_origin.empty() ? Json().dump() : Json(service_origin).dump());
}

std::string content_security_policy(const std::string& file_base_url, const std::string& service_origin) {
  std::string files = file_base_url.substr(0, file_base_url.find('/', std::string_view("http://").size()));
  std::string service = service_origin.empty() ? std::string() : " " + service_origin;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' {0} https: data: "
      "blob:{1}; media-src 'self' {0} https: blob:{1}; connect-src 'self'; font-src 'self' data:; object-src 'none'; "
      "base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
      files, service);
}

AppResource serve_app_path(const std::string& path) {
  // Tokens are handed out once each; an unknown or already fetched token gives 404, while a
  // front-end path with no match gives 500.
  if (path.starts_with(kRawPrefix)) {
    auto bytes = take_raw_reply(std::string_view(path).substr(kRawPrefix.size()));
    if (!bytes) return {404, "text/plain", "not found"};
    return {200, "application/octet-stream", std::move(*bytes)};
  }
  auto asset = lookup_asset(path);
  if (!asset) return {500, "text/plain", "asset not found: " + path};
  return {200, asset->content_type, std::move(asset->bytes)};
}

}  // namespace zembra
