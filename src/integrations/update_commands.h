// The front end's update commands: check now, the update held from an earlier check, install now. Unlike the
// automatic paths, an install asked for here neither waits while the user is busy nor writes the marker, so the
// next start shows the window with the notice of the new version.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "integrations/updater.h"

namespace zembra {

// "null", or the summary as write_update_summary writes it.
std::string write_pending_update(const std::optional<UpdateSummary>& summary);

// The update found (JSON text), or null; or the check's error text.
Result<std::string> check_for_update(const Updater& updater);
// The update the last check stored, as JSON text, or null.
std::string pending_update(const Updater& updater);
// Checks again, downloads unless the package is held, installs and restarts; returns only on failure (or, in
// tests, after the restart seam returned).
Result<void> install_update(const Updater& updater);

}  // namespace zembra
