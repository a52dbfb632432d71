#include "integrations/update_commands.h"

#include <utility>

#include "core/log.h"

namespace zembra {

std::string write_pending_update(const std::optional<UpdateSummary>& summary) {
  if (!summary) return "null";
  return json::dump_compact(write_update_summary(*summary));
}

Result<std::string> check_for_update(const Updater& updater) {
  auto found = check_update(updater);
  if (!found) {
    // The front end only asks the user to try again later; what failed (a status, an address) is for the log.
    log_fmt("[updates] {}", found.error());
    return fail(found.error());
  }
  return write_pending_update(*found);
}

std::string pending_update(const Updater& updater) {
  auto update = updater.state->update.copy();
  return write_pending_update(update ? std::optional<UpdateSummary>(offer_of(updater, *update)) : std::nullopt);
}

Result<void> install_update(const Updater& updater) {
  TRY_VOID(updater_ready(updater.config));
  // The user may have waited a while since the card appeared: a newer version found now is the one installed.
  if (auto again = fetch_update(updater); !again) {
    log_fmt("[updates] re-check before install failed, using the earlier one: {}", again.error());
  } else if (*again) {
    updater.state->update.set(std::move(*again));
  }
  auto update = updater.state->update.copy();
  if (!update) return fail("No update available");
  // Nothing is downloaded, and the replay not stopped, for an update that cannot be installed here or whose
  // package already failed.
  if (auto root = usable_install_root(updater); !root) return fail("Install failed: " + root.error());
  if (auto earlier = earlier_failure(updater, *update)) return fail(*earlier);
  emit_update_progress(updater, "downloading");
  TRY_VOID(download_update(updater));
  auto package = take_downloaded(*updater.state);
  if (!package) return fail("Download failed");
  return install_downloaded_update(updater, std::move(*update), std::move(*package));
}

}  // namespace zembra
