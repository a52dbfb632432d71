// The diagnostic report the settings page copies to the clipboard.
#pragma once

#include <string>

#include "core/app_state.h"

namespace zembra {

std::string debug_info(App app);

// The system line of the report (the kernel's name, release and machine).
std::string system_version_line();

}  // namespace zembra
