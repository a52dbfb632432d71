// The lifetime counters: clips saved in total, late at night and early in the morning (stats.json).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A store file of this area (stats.json, playtime.json) that its reader refused: its bytes are kept beside it
// under a numbered ".bad" name before the program writes its own version, and one line says so.
void keep_refused_store(const std::filesystem::path& path, std::string_view bytes, std::string_view why);

// Start-up: reads stats.json, or rebuilds it from the number of clips in the library (a refused file is kept
// beside it first).
void load_lifetime_counters(const std::filesystem::path& data_dir, std::size_t clip_count);

// The counters after one more clip saved at local hour `hour` (0 to 23): `saved` always, `night` at 3 and 4,
// `early` at 5 and 6.
Counters counters_after_save(Counters counters, int hour);

// The clip saver's update after a new clip (not an extension of the previous one): when the counters are
// loaded, counts the clip at the local hour of `saved_at` and rewrites stats.json, all under the counters'
// lock; a failed write is ignored (the counters in memory stay right).
void count_saved_clip(std::chrono::system_clock::time_point saved_at = std::chrono::system_clock::now());

}  // namespace zembra
