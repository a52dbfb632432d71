#include <ctime>

#include "common/files.h"
#include "games/stats.h"

namespace zembra {

// FIXME: the lifetime counters' own update replaces this one when the games area lands it.
void count_saved_clip(std::chrono::system_clock::time_point saved_at) {
  std::time_t t = std::chrono::system_clock::to_time_t(saved_at);
  std::tm local{};
  ::localtime_r(&t, &local);
  stats().with_locked([&](std::optional<StatsRecord>& record) {
    if (!record) return;
    Counters& c = record->counters;
    ++c.saved;
    if (local.tm_hour == 3 || local.tm_hour == 4) ++c.night;
    if (local.tm_hour == 5 || local.tm_hour == 6) ++c.early;
    (void)files::write_file_atomic(record->path, serialize_counters(c));
  });
}

}  // namespace zembra
