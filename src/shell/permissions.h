// Which of the web-view layer's built-in commands ("plugin:<group>|<command>") a page may call: a fixed grant
// for the windows "main" and "snip", for the program's own pages only. The program's own commands are not
// subject to it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra {

bool is_builtin_command(std::string_view name);

// Fails with "Command {} not allowed by ACL" when the grant does not cover the call.
Result<void> check_builtin_command(std::string_view name, std::string_view window_label, bool own_page);

// The built-in commands the grant allows, as written in the grant (94 names).
std::span<const std::string_view> granted_builtin_commands();

}  // namespace zembra
