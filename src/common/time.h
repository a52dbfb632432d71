// Local time: formatting, dates and hours.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zembra::timefmt {

// Formats a moment in local time with a strftime-style pattern such as "%Y-%m-%d %H:%M:%S".
std::string local(std::chrono::system_clock::time_point when, std::string_view pattern);
inline std::string local_now(std::string_view pattern) { return local(std::chrono::system_clock::now(), pattern); }

// The local calendar date of a moment, and its local hour (0 to 23).
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point when);
int local_hour(std::chrono::system_clock::time_point when);
// "%Y-%m-%d", e.g. "2026-03-01".
std::string date_text(std::chrono::year_month_day date);

}  // namespace zembra::timefmt
