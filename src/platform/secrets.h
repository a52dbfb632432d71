// Small secrets kept for the user by the desktop's Secret Service.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra::secrets {

// The secret stored under `name`; fails when there is none or no Secret Service answers.
Result<std::string> lookup(std::string_view name);
Result<void> store(std::string_view name, std::string_view label, std::string_view value);

}  // namespace zembra::secrets
