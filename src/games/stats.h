// The lifetime counters: clips saved in total, late at night and early in the morning (stats.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/guarded.h"
#include "common/result.h"

namespace zembra {

struct Counters {
  std::uint64_t saved = 0;
  std::uint64_t night = 0;
  std::uint64_t early = 0;
  bool operator==(const Counters&) const = default;
};

// {"saved":n,"night":n,"early":n}
std::string serialize_counters(const Counters& counters);
// An object with all three keys (others skipped, none twice) or an array of exactly three; nothing after it.
Result<Counters> parse_counters(std::string_view text);

struct StatsRecord {
  std::filesystem::path path;
  Counters counters;
};
Guarded<std::optional<StatsRecord>>& stats();

// A new clip was saved at `local_hour` (0..23): saved + 1, night + 1 at hours 3 and 4, early + 1 at hours 5 and 6,
// and stats.json rewritten, all under the lock. Nothing happens while the counters are not loaded.
void count_saved_clip(unsigned local_hour);

// Start-up: reads stats.json, or rebuilds it from the number of clips in the library.
void load_lifetime_counters(const std::filesystem::path& data_dir, std::size_t clip_count);

}  // namespace zembra
