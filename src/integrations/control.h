// The local control endpoint: a small HTTP/1.1 server on 127.0.0.1 through which a button box (the Stream Deck
// plugin) saves clips, takes screenshots, switches the two recorded sound sources and reads the replay's state
// while a game has the keyboard. Its port and a token new for every run are published in control.json (0600).
//
// Anything that runs on this machine can reach the port, so a request must carry the token, a request that
// names an origin (as a web page's does) is refused, and nothing is spent on a connection before its whole
// request head is there: one reader thread gathers the heads of every connection at once (each may wait 5 s for
// its next piece), and a few workers run the complete requests. Idle or slow connections therefore neither
// take a thread each nor keep a save waiting; when too many wait, the one waiting longest is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"

namespace zembra {

inline constexpr std::string_view kControlFileName = "control.json";

// control.json, written compact in this member order.
struct ControlInfo {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;  // 0 when the bound port could not be read back
  std::string token;       // 48 lower-case hexadecimal digits
  std::string version;
};
std::string serialize_control_info(const ControlInfo& info);

// 24 random bytes as 48 lower-case hexadecimal digits.
std::string make_control_token();

// ---- One request ----

struct ControlRequest {
  std::string method;
  std::string path;
  // Every line after the first that holds a colon (body lines that came with the head included): the name
  // trimmed and in ASCII lower case, the value trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};
// The head's bytes as lossy UTF-8, split into lines at LF (a CR before it dropped).
ControlRequest parse_control_request(std::string_view head);

// True when both are the same length and byte for byte equal; every byte is looked at whatever differs.
bool tokens_equal(std::string_view a, std::string_view b);

struct ControlState {
  std::optional<std::string> game;
  bool mic = false;
  bool paused = false;
  bool recording = false;
  bool sound = false;
};

enum class ControlSwitch { Mic, Sound };

// What the routes do. Each runs on a worker thread and the reply waits for it.
struct ControlActions {
  std::function<ControlState()> state;
  std::function<Result<std::string>(bool squad)> save;  // the saved clip's name
  std::function<Result<void>()> snip;
  std::function<Result<void>()> screenshot;
  std::function<Result<bool>(ControlSwitch)> toggle;    // the switch's new value
};

struct ControlReply {
  std::uint16_t status = 200;
  json::Json body;
  bool operator==(const ControlReply&) const = default;
};

json::Json control_ok_body();
json::Json control_saved_body(std::string_view clip_name);
json::Json control_error_body(std::string_view text);
json::Json control_toggle_body(bool on);
json::Json control_state_body(const ControlState& state);

// Checks (an origin header first, then the token) and routes one complete request head.
ControlReply answer_control_request(std::string_view head, std::string_view token, const ControlActions& actions);

// The whole HTTP reply: status line, the three headers, a blank line and the compact body.
std::string format_control_reply(const ControlReply& reply);

// ---- The server ----

struct ControlLimits {
  std::chrono::milliseconds read_timeout{5000};  // longest wait for the next piece of a head
  std::size_t max_waiting = 64;                  // connections whose heads are still arriving
  std::size_t max_queued = 64;                   // complete requests waiting for a worker
  std::size_t workers = 4;
};

class ControlServer {
 public:
  // Listens on 127.0.0.1 on a port the system picks.
  static Result<std::unique_ptr<ControlServer>> listen(ControlActions actions, std::string token,
                                                       ControlLimits limits = {});
  virtual ~ControlServer() = default;  // stops, then waits for the workers' current requests

  // 0 when the bound port could not be read back.
  virtual std::uint16_t port() const = 0;
  // Closes the listener and every connection not yet handed to a worker, at once; requests being served finish
  // on their own.
  virtual void stop() = 0;
};

// ---- In the app ----

// How the app applies a change to its settings (saved, made live, recorder restarted when needed).
using ApplySettingsChange = std::function<Result<Settings>(App, const std::function<void(Settings&)>&)>;

// The routes' actions on the running app.
ControlActions control_actions(App app, ApplySettingsChange apply);

// Flips record_mic or record_system_audio through `apply`, then tells the pages; the new value.
Result<bool> control_toggle(App app, const ApplySettingsChange& apply, ControlSwitch which);

// Starts the endpoint and writes control.json into `data_dir`; every failure is logged and the app goes on
// without it.
void start_control_endpoint(App app, const std::filesystem::path& data_dir, ApplySettingsChange apply);
// Quit's part: no new request is taken from here on. Returns at once.
void stop_control_endpoint();

}  // namespace zembra
