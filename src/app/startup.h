// The start-up routine: from the data folders to the steady state, in an order later steps rely on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/tray.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct StartupContext {
  std::vector<std::string> args;  // the command line, program path included
  // Builds the tray icon with its menu and returns the setter of the toggle item's text.
  std::function<Result<std::function<void(const std::string&)>>(const std::vector<TrayMenuItem>&)> build_tray;
  // Whether the desktop shows tray icons at all (none: the app cannot tell).
  std::function<bool()> tray_has_host = {};
};

// Runs once on the main loop before any other event; an error ends the process.
Result<void> setup_app(App app, const StartupContext& context);

}  // namespace zembra
