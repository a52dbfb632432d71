/*
 * Runs a loopback HTTP server that lets a test drive the running app the way its windows would.
 * The pre-routing handler turns away every request whose token header does not match the per-run
 * token. Route handlers then take one of four paths: post a command call to the main loop and
 * block a worker until it replies, click a tray item or close a window, stream the windows' events
 * to open event streams, or serve the front-end assets with the bridge script injected into the
 * entry page. start_test_bridge binds first, then wires the file server and event listener, then
 * writes port and token to test-bridge.json, and only then starts serving.
 */
#include "shell/test_bridge.h"

#include <httplib.h>
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/random.h"

#include "common/files.h"
#include "common/json.h"
#include "core/log.h"
#include "platform/desktop.h"
#include "platform/gtk_app.h"
#include "shell/assets.h"
#include "shell/bridge.h"

namespace zembra {

namespace {

using json::Json;

// The pre-routing handler answers 403 to any request whose value here differs from the token.
constexpr const char* kTokenHeader = "X-Zembra-Test-Token";
// Names the window a call acts for; without it a call acts for "main". Raw-body calls never
// forward headers starting with "x-zembra-", so neither this nor the token reaches a command.
constexpr const char* kWindowHeader = "X-Zembra-Window";
constexpr std::string_view kShimPath = "/__zembra__/bridge.js";
// Idle event streams get a comment this often, so a client (or a proxy) never takes them for dead.
constexpr auto kKeepAlivePeriod = std::chrono::seconds(15);
// Every open event stream and every kept-alive connection holds a worker; a browser opens several of both.
constexpr std::size_t kWorkerThreads = 32;
// Seconds, as set_keep_alive_timeout takes them.
constexpr time_t kIdleConnectionSeconds = 60;

// One "event:"/"data:" block of an event stream; a payload with line breaks becomes several data lines.
std::string event_frame(const std::string& event, const std::string& payload) {
  // Example: event "e" with payload "a\nb" gives "event: e\ndata: a\ndata: b\n\n". An empty
  // payload still yields one empty "data: " line, and a trailing line break yields a final empty
  // one.
  std::string frame = "event: " + event + "\n";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find('\n', start);
    frame += "data: " + payload.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return frame + "\n";
}

// The page script of the HTTP bridge: the same window.__ZEMBRA__ as in the app's windows, over this server.
// It never sees the token: the test's browser adds the token header to every request it makes.
std::string http_bridge_script(const std::string& file_base_url, const std::string& service_origin) {
  // Only two placeholders are single braces: the first takes the file base URL and the second the
  // service origin, each as a JSON literal, and an empty origin becomes null. Doubled braces are
  // literal braces for fmt. A 400 reply's body is parsed as the thrown error, and binary replies
  // carry their "x-" headers.
  return fmt::format(R"JS((() => {{
  if (window.__ZEMBRA__) return;
  const files = {};
  const handlers = new Map();
  let source = null;
  const failure = async (res) => {{
    const text = await res.text();
    if (res.status === 400) {{
      try {{ return JSON.parse(text); }} catch {{ return text; }}
    }}
    return text || `${{res.status}} ${{res.statusText}}`;
  }};
  const call = async (cmd, init) => {{
    let res;
    try {{
      res = await fetch('/ipc/' + encodeURIComponent(cmd), {{ method: 'POST', ...init }});
    }} catch (e) {{
      throw (e && typeof e.message === 'string') ? e.message : String(e);
    }}
    if (!res.ok) throw await failure(res);
    if ((res.headers.get('content-type') || '').startsWith('application/octet-stream')) {{
      const bytes = new Uint8Array(await res.arrayBuffer());
      const headers = {{}};
      res.headers.forEach((value, name) => {{ if (name.startsWith('x-')) headers[name] = value; }});
      const base64 = () => {{
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(binary);
      }};
      return {{ bytes, headers, get base64() {{ return base64(); }} }};
    }}
    return JSON.parse(await res.text());
  }};
  const subscribe = (event) => {{
    if (!source) {{
      source = new EventSource('/events');
      window.__ZEMBRA_EVENTS__ = source;
    }}
    source.addEventListener(event, (message) => {{
      let payload;
      try {{ payload = JSON.parse(message.data); }} catch (e) {{ console.error(e); return; }}
      for (const handler of [...(handlers.get(event) || [])]) {{
        try {{ handler(payload); }} catch (e) {{ console.error(e); }}
      }}
    }});
  }};
  window.__ZEMBRA__ = Object.freeze({{
    invoke(cmd, args) {{
      return call(cmd, {{ headers: {{ 'Content-Type': 'application/json' }}, body: JSON.stringify(args ?? {{}}) }});
    }},
    invokeRaw(cmd, bytes, headers) {{
      return call(cmd, {{ headers: {{ ...(headers ?? {{}}), 'Content-Type': 'application/octet-stream' }}, body: bytes }});
    }},
    listen(event, handler) {{
      if (!handlers.has(event)) {{
        handlers.set(event, new Set());
        subscribe(event);
      }}
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    }},
    convertFileSrc(path) {{
      return files + String(path).split('/').map(encodeURIComponent).join('/').replace(/^\/*/, '/');
    }},
    serviceOrigin: {},
  }});
}})();
)JS",
                     json::dump_compact(Json(file_base_url)),
                     json::dump_compact(service_origin.empty() ? Json() : Json(service_origin)));
}

// The entry page loads the bridge script before any script of its own.
std::string with_bridge_script(std::string html) {
  std::string tag = fmt::format("<script src=\"{}\"></script>", kShimPath);
  // Example: a page with "<script" both in its head and in its body gets the tag before the first
  // one. A page with no script gets it before "</head>", and a page with neither gets it at the
  // very start.
  std::size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, tag);
  return html;
}

// An open event stream: the frames that arrived since the stream last wrote.
struct Subscriber {
  // Guards frames; publish takes the bridge's mutex_ before this one, and nothing takes them in
  // the other order.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
};

class TestBridge {
 public:
  TestBridge(App app, std::string token, const std::string& file_base_url, const std::string& service_origin)
      : app_(app), token_(std::move(token)), shim_(http_bridge_script(file_base_url, service_origin)),
        csp_(content_security_policy(file_base_url, service_origin)) {
    // Each worker stays busy for as long as its connection stays open, so the pool size caps the
    // number of open streams and kept-alive connections.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // A test that blocks its event loop for a few seconds (a synchronous ffprobe) then sends on a pooled
    // connection this server had closed after its default 5 s: keep idle connections for a minute instead.
    server_.set_keep_alive_timeout(kIdleConnectionSeconds);
    // Runs before any route, so even the shim and assets need the token; Unhandled lets routing go
    // on.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (token_matches(req.get_header_value(kTokenHeader))) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    // matches[1] is the regex capture, the command name after "/ipc/".
    server_.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) { ipc(req, res); });
    server_.Post(R"(/test/tray/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // A tray item id that matches nothing gives 404 with a JSON error string.
      if (!app_.desktop.click_tray_item(req.matches[1])) {
        res.status = 404;
        res.set_content(json::dump_compact(Json("the tray menu has no such item")), "application/json");
        return;
      }
      res.set_content("null", "application/json");
    });
    server_.Post(R"(/test/close/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Replies null without checking that such a window exists.
      app_.desktop.close_window(req.matches[1]);
      res.set_content("null", "application/json");
    });
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    // Registered before the catch-all "/.*", which would otherwise serve this path as an asset.
    server_.Get(std::string(kShimPath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", csp_);
      res.set_header("Cache-Control", "no-store");
      res.set_content(shim_, "text/javascript");
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { front_end(req, res); });
  }

  // Loopback only: the bridge drives the whole app, so nothing off this machine may reach it.
  Result<int> bind(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("the address {} has no port", address));
    std::string host = address.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
      return fail(fmt::format("the address {} is not on the loopback interface", address));
    }
    int port = 0;
    std::string digits = address.substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
      return fail(fmt::format("the address {} has no valid port", address));
    }
    int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                          : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return fail(fmt::format("the test bridge could not listen on {}", address));
    return bound;
  }

  void serve() {
    // Detached: the bridge is never destroyed, so the captured this stays valid.
    std::thread([this] { server_.listen_after_bind(); }).detach();
  }

  // Receives every event the windows get; runs on whichever thread sent it.
  void publish(const std::string& event, const std::string& payload) {
    // Formats outside the locks; holding mutex_ keeps the list fixed while events() adds to it or
    // a stream's release removes itself.
    std::string frame = event_frame(event, payload);
    std::lock_guard guard(mutex_);
    for (auto& subscriber : subscribers_) {
      std::lock_guard sub_guard(subscriber->mutex);
      subscriber->frames.push_back(frame);
      subscriber->wake.notify_one();
    }
  }

 private:
  bool token_matches(const std::string& given) const {
    // The length check comes first because sodium_memcmp needs equal sizes. The bytes are then
    // compared in time that does not depend on where they differ.
    return given.size() == token_.size() && sodium_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    BridgeCall call;
    call.window = req.has_header(kWindowHeader) ? req.get_header_value(kWindowHeader) : "main";
    // Calls are treated as coming from the program's own page in that window, as the built-in
    // command grant requires.
    call.own_page = true;
    call.name = req.matches[1];
    std::string type = req.get_header_value("Content-Type");
    // Example: "X-Clip-Name: a" reaches the command as "x-clip-name"; other headers are not
    // forwarded.
    if (type.starts_with("application/octet-stream")) {
      call.raw_body = req.body;
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("x-") && !lower.starts_with("x-zembra-")) call.headers[lower] = value;
      }
    } else if (!req.body.empty()) {
      auto args = json::parse_args(req.body);
      if (!args) {
        res.status = 400;
        res.set_content(json::dump_compact(Json("the call could not be read")), "application/json");
        return;
      }
      call.args = std::move(*args);
    }

    // Shared because the reply callback travels to the main loop inside the call and may be
    // copied. once_flag turns a second reply into a no-op rather than an exception from set_value.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<Reply> replied = promise->get_future();
    call.reply = [promise, once](Reply reply) {
      std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
    };
    // Commands expect the window event loop, as a call from a web view would arrive.
    post_to_main([app = app_, call = std::move(call)]() mutable { handle_bridge_call(app, std::move(call)); });

    Reply reply;
    try {
      // Blocks this worker until the command replies. A future_error means every copy of the reply
      // callback was destroyed without being called, which breaks the promise.
      reply = replied.get();
    } catch (const std::future_error&) {
      res.status = 500;
      res.set_content(json::dump_compact(Json("the call ended without a reply")), "application/json");
      return;
    }
    // A command error becomes 400 with the message as a JSON string, which the page script
    // rethrows.
    switch (reply.kind) {
      case Reply::Kind::Json:
        res.set_content(reply.body, "application/json");
        break;
      case Reply::Kind::Bytes:
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        res.set_content(reply.body, "application/octet-stream");
        break;
      case Reply::Kind::Error:
        res.status = 400;
        res.set_content(json::dump_compact(Json(reply.body)), "application/json");
        break;
    }
  }

  void events(httplib::Response& res) {
    // Subscribed before the reply's headers go out, so a client that has them misses no later event.
    auto subscriber = std::make_shared<Subscriber>();
    {
      std::lock_guard guard(mutex_);
      subscribers_.push_back(subscriber);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t offset, httplib::DataSink& sink) {
          std::string out;
          // The first chunk is written at once, so the client gets the headers and this comment
          // without waiting for an event.
          if (offset == 0) out = ": subscribed\n\n";
          {
            std::unique_lock lock(subscriber->mutex);
            if (out.empty()) {
              // Waits at most kKeepAlivePeriod; if nothing arrives, the chunk is a keep-alive
              // comment instead.
              subscriber->wake.wait_for(lock, kKeepAlivePeriod, [&] { return !subscriber->frames.empty(); });
            }
            for (auto& frame : subscriber->frames) out += frame;
            subscriber->frames.clear();
          }
          if (out.empty()) out = ": keep-alive\n\n";
          // Returning false ends the stream, and httplib then runs the release callback below.
          return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [this, subscriber](bool) {
          // Removing the subscriber stops publish from queuing frames for a stream that has
          // closed.
          std::lock_guard guard(mutex_);
          std::erase(subscribers_, subscriber);
        });
  }

  void front_end(const httplib::Request& req, httplib::Response& res) {
    // The target as sent: the lookup cuts the query and decodes the path itself.
    auto asset = lookup_asset(req.target);
    if (!asset) {
      // A path with no asset gets 500 rather than 404.
      res.status = 500;
      res.set_content("asset not found: " + req.target, "text/plain");
      return;
    }
    std::string body = std::move(asset->bytes);
    // Only the entry page gets the bridge script, and both spellings of its path are accepted.
    if (asset->path == "/index.html" || asset->path == "index.html") body = with_bridge_script(std::move(body));
    res.set_header("Content-Security-Policy", csp_);
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, asset->content_type);
  }

  App app_;
  std::string token_;
  std::string shim_;
  std::string csp_;
  httplib::Server server_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace

Result<void> start_test_bridge(App app, const TestBridgeContext& context) {
  // Needed before sodium_memcmp is used; a negative result means libsodium could not start.
  if (sodium_init() < 0) return fail("the random source is not available");
  std::string token = random_hex(32);
  std::string file_base = context.files ? context.files->base_url() : std::string();
  // Lives as long as the process: its threads serve until the end.
  auto* bridge = new TestBridge(app, token, file_base, context.service_origin);
  // A bind failure returns here, before any origin is allowed or any file is written.
  int port = TRY(bridge->bind(context.address));
  // Lets pages loaded from the bridge's origin fetch clip files from the file server.
  if (context.files) context.files->allow_origin(fmt::format("http://127.0.0.1:{}", port));
  app.desktop.add_event_listener(
      [bridge](const std::string& event, const std::string& payload) { bridge->publish(event, payload); });

  Json info = Json::object();
  info["port"] = port;
  info["token"] = token;
  // Written only after a successful bind, so the file names the real port even when port 0 was
  // asked for; Private keeps the token from other users.
  TRY_VOID(files::create_dirs(context.local_data_dir));
  TRY_VOID(files::write_file_atomic(context.local_data_dir / "test-bridge.json", json::dump_compact(info),
                                    files::Privacy::Private));
  // Serving starts last, once the origin, the event listener and the file are in place.
  bridge->serve();
  log_fmt("[test] bridge on 127.0.0.1:{}", port);
  return {};
}

}  // namespace zembra
