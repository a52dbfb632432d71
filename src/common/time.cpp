/*
 * Converts system_clock moments to local broken-down time with fmt::localtime, then formats them
 * with a strftime-style pattern or splits them into a calendar date and an hour.
 */
#include "common/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zembra::timefmt {

std::string local(std::chrono::system_clock::time_point when, std::string_view pattern) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  // The inner format turns the pattern into a replacement field such as "{:%H:%M}" (the doubled
  // braces give literal ones), which fmt's chrono formatter then applies.
  return fmt::format(fmt::runtime(fmt::format("{{:{}}}", pattern)), tm);
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point when) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  // tm_year counts years after 1900 and tm_mon counts months from 0, so a tm_mon of 0 becomes
  // month 1.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

int local_hour(std::chrono::system_clock::time_point when) {
  return fmt::localtime(std::chrono::system_clock::to_time_t(when)).tm_hour;
}

std::string date_text(std::chrono::year_month_day date) {
  // The year is padded to four digits and the month and day to two.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace zembra::timefmt
