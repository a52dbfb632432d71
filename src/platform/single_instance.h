// One Zembra! per user: the first instance holds a lock and listens on a socket; a later launch only asks it to
// show its window.
#pragma once

#include <functional>

#include "common/result.h"

namespace zembra {

enum class InstanceRole { First, Second };

// First: this process is the instance; `on_second_launch` runs (on a thread of its own) whenever another launch
// knocks. Second: another instance was asked to show its window and this process should exit.
Result<InstanceRole> claim_single_instance(std::function<void()> on_second_launch);

}  // namespace zembra
