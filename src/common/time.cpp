#include "common/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zembra::timefmt {

std::string local(std::chrono::system_clock::time_point when, std::string_view pattern) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format(fmt::runtime(fmt::format("{{:{}}}", pattern)), tm);
}

}  // namespace zembra::timefmt
