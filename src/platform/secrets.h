// Small secrets kept for the user by the desktop's Secret Service. Nothing here ever asks the user anything: a
// locked keyring counts as no answer. No call waits for the service longer than its time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra::secrets {

constexpr std::chrono::milliseconds kAnswerTime{2000};

// The secret stored under `name`; fails when there is none, when the keyring is locked, or when no Secret
// Service answers within `timeout`.
Result<std::string> lookup(std::string_view name, std::chrono::milliseconds timeout = kAnswerTime);
// Stores the secret in the default keyring; fails (without asking to unlock it) when that keyring is locked.
Result<void> store(std::string_view name, std::string_view label, std::string_view value,
                   std::chrono::milliseconds timeout = kAnswerTime);

}  // namespace zembra::secrets
