// The lifetime counters: clips saved in total, late at night and early in the morning (stats.json).
#pragma once

#include <chrono>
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

// Start-up: reads stats.json, or rebuilds it from the number of clips in the library.
void load_lifetime_counters(const std::filesystem::path& data_dir, std::size_t clip_count);

// The clip saver's update after a new clip (not an extension of the previous one): when the counters are
// loaded, counts the clip at the local hour of `saved_at` and rewrites stats.json, all under the counters'
// lock; a failed write is ignored (the counters in memory stay right).
void count_saved_clip(std::chrono::system_clock::time_point saved_at = std::chrono::system_clock::now());

}  // namespace zembra
