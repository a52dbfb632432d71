// The one handler for every command the front end calls: it recognises the name, reads the named arguments,
// runs the body (at once on the main loop, or as a task on the runtime) and replies exactly once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;                  // JSON text, raw bytes, or the error sentence
  std::map<std::string, std::string> headers;  // extra reply headers (raw replies)

  static Reply json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static Reply error(std::string sentence) { return {Kind::Error, std::move(sentence), {}}; }
};

struct Invocation {
  std::string name;
  std::string window = "main";                 // label of the calling window
  json::Json args = json::Json::object();      // named arguments
  std::optional<std::string> raw_body;         // raw request bodies (snip_finish)
  std::map<std::string, std::string> headers;  // request headers of a raw call, lower-case names
  std::function<void(Reply)> reply;            // called exactly once, from any thread
};

// False when the name is no command: nothing was replied, and the bridge answers "Command {} not found".
bool dispatch_command(App app, Invocation invocation);

// Logs "[commands] {name} failed: {what}" and gives the sentence the caller replies with.
std::unexpected<std::string> escaped_exception(std::string_view name, std::string_view what);

// Runs a command body (or a tray action) under the boundary every command has: an exception that escapes it
// becomes the command's error reply and one log line, never the end of the app.
template <class Body>
auto run_guarded(std::string_view name, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return escaped_exception(name, e.what());
  } catch (...) {
    return escaped_exception(name, "an unknown error");
  }
}

// Whether a name is one of the program's commands.
bool is_command(std::string_view name);

std::string command_not_found(std::string_view name);

// The argument error of the bridge: "invalid args `{}` for command `{}`: {}".
std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason);

}  // namespace zembra
