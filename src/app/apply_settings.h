// Making a whole new settings record the live one, with every effect a change has while the app runs.
#pragma once

#include <functional>

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// Saves the record first (a failed save changes nothing), then replaces the live settings and brings volumes,
// file access, start at login, hotkeys, the encoder cache, game folders and a running recorder into line.
// Applications take turns as a whole.
Result<void> apply_settings(App app, Settings settings);

// Applies a change to a copy of the live settings, all under the same turn, so a concurrent apply cannot slip in
// between the copy and the apply. Returns the record that was applied.
Result<Settings> apply_settings_change(App app, const std::function<void(Settings&)>& change);

}  // namespace zembra
