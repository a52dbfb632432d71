/*
 * Looks up each invocation's name in a command table built once from shell_command_table, then
 * runs the command's body under run_guarded, so that a thrown exception becomes an error reply.
 * The body runs on the calling thread, on a blocking-pool thread or as a task posted to the shared
 * runtime, as its Run value says. Its value or its error becomes the invocation's single reply.
 * The file also builds the bridge's fixed error sentences.
 */
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <unordered_map>

#include "common/blocking_pool.h"
#include "core/log.h"
#include "shell/commands.h"
#include "shell/runtime.h"

namespace zembra {

using json::Json;

namespace {

const std::unordered_map<std::string_view, Command>& command_table() {
  // Built on first use as a function-local static and never destroyed, so the reference stays
  // valid even while statics are being torn down.
  static const auto* table = new std::unordered_map<std::string_view, Command>(shell_command_table());
  return *table;
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

bool is_command(std::string_view name) { return command_table().contains(name); }

std::unexpected<std::string> escaped_exception(std::string_view name, std::string_view what) {
  log_fmt("[commands] {} failed: {}", name, what);
  return fail(fmt::format("Zembra! could not finish this ({}). The details are in the log.", what));
}

bool dispatch_command(App app, Invocation invocation) {
  auto found = command_table().find(invocation.name);
  if (found == command_table().end()) return false;
  const Command& command = found->second;
  // The lambda holds its own copies of app and the body, so it can run after dispatch_command has
  // returned; Args only refers to inv, which lives for the whole call.
  auto run = [app, body = command.body](Invocation inv) {
    Args args(inv);
    auto outcome = run_guarded(inv.name, [&] { return body(app, args); });
    // Exactly one of the two reply calls runs, which keeps the once-only rule of
    // Invocation::reply.
    if (outcome) inv.reply(std::move(*outcome));
    else inv.reply(Reply::error(std::move(outcome).error()));
  };
  // Only Sync replies before this function returns; the other two hand the invocation over and
  // return true at once.
  if (command.run == Run::Sync) {
    run(std::move(invocation));
  } else if (command.run == Run::Blocking) {
    run_blocking([run, inv = std::move(invocation)]() mutable { run(std::move(inv)); });
  } else {
    asio::post(runtime(), [run, inv = std::move(invocation)]() mutable { run(std::move(inv)); });
  }
  return true;
}

}  // namespace zembra
