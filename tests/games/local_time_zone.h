// A local time zone for one test, put back afterwards. The zone is given as a POSIX rule, so it needs no time
// zone database on the machine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zembra::testing {

// Central European time: UTC+1, summer time (UTC+2) from the last Sunday of March 02:00 to the last Sunday of
// October 03:00.
inline constexpr const char* kBerlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";

class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* rule) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~LocalTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  LocalTimeZone(const LocalTimeZone&) = delete;
  LocalTimeZone& operator=(const LocalTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A moment given in UTC.
inline std::chrono::system_clock::time_point utc(std::chrono::year_month_day date, std::chrono::hours h,
                                                 std::chrono::minutes m = {}, std::chrono::seconds s = {}) {
  return std::chrono::sys_days(date) + h + m + s;
}

}  // namespace zembra::testing
