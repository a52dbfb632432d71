#include "common/files.h"
#include "games/stats.h"

namespace zembra {

// FIXME: the lifetime counters' own update replaces this one when the games area lands it.
void count_saved_clip(unsigned local_hour) {
  stats().with_locked([&](std::optional<StatsRecord>& record) {
    if (!record) return;
    Counters& c = record->counters;
    ++c.saved;
    if (local_hour == 3 || local_hour == 4) ++c.night;
    if (local_hour == 5 || local_hour == 6) ++c.early;
    (void)files::write_file_atomic(record->path, serialize_counters(c));
  });
}

}  // namespace zembra
