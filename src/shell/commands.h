// The program's commands: argument reading and the table of names, runs and bodies.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "shell/dispatcher.h"

namespace zembra {

// Reads named arguments of one invocation; every failure is already the bridge's full argument error text.
class Args {
 public:
  explicit Args(const Invocation& invocation) : inv_(invocation) {}

  Result<std::string> text(std::string_view name) const;
  Result<std::filesystem::path> path(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<double> number(std::string_view name) const;
  Result<float> number32(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::optional<bool>> optional_bool(std::string_view name) const;
  Result<std::optional<json::Json>> optional_json(std::string_view name) const;
  Result<json::Json> any(std::string_view name) const;
  Result<Settings> settings(std::string_view name) const;
  Result<DisplayConfig> display_config(std::string_view name) const;

  const Invocation& invocation() const { return inv_; }

 private:
  const json::Json* member(std::string_view name) const;
  template <class T, class Reader>
  Result<T> required(std::string_view name, Reader read) const;

  const Invocation& inv_;
};

// Sync runs on the main loop, Async on the shared runtime; Blocking (everything that waits on the network) on a
// thread of its own, so a service that never answers holds none of the runtime's few threads.
enum class Run { Sync, Async, Blocking };
using CommandBody = std::function<Result<Reply>(App, const Args&)>;

struct Command {
  Run run;
  CommandBody body;
};

std::unordered_map<std::string_view, Command> shell_command_table();

// Replies.
inline Reply reply_null() { return Reply::json("null"); }
Reply reply_json(const json::Json& value);

}  // namespace zembra
