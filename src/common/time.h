// Local-time formatting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zembra::timefmt {

// Formats a moment in local time with a strftime-style pattern such as "%Y-%m-%d %H:%M:%S".
std::string local(std::chrono::system_clock::time_point when, std::string_view pattern);
inline std::string local_now(std::string_view pattern) { return local(std::chrono::system_clock::now(), pattern); }

}  // namespace zembra::timefmt
