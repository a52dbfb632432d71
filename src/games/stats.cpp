/*
 * Reads, counts and rewrites the lifetime counters, held in a process-wide record behind a Guarded
 * lock. load_lifetime_counters fills the record at start from stats.json or from the clip count,
 * and count_saved_clip updates it and rewrites the file under that lock for each saved clip.
 * keep_refused_store sets aside a file its parser refused and is shared with the playtime loader.
 */
#include "games/stats.h"

#include "common/files.h"
#include "common/json.h"
#include "common/time.h"
#include "core/log.h"

namespace zembra {

using json::Json;

std::string serialize_counters(const Counters& c) {
  Json out = Json::object();
  out["saved"] = c.saved;
  out["night"] = c.night;
  out["early"] = c.early;
  return json::dump_compact(out);
}

Result<Counters> parse_counters(std::string_view text) {
  Json value = TRY(json::parse_text(text));
  // The array form is positional: saved, night, early.
  if (value.is_array()) {
    if (value.size() != 3) return fail(json::invalid_length(value.size(), "struct Counters with 3 elements"));
    return Counters{TRY(json::read_u64(value[0])), TRY(json::read_u64(value[1])), TRY(json::read_u64(value[2]))};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Counters"));
  std::optional<std::uint64_t> fields[3];
  const char* names[3] = {"saved", "night", "early"};
  // Keys other than the three are skipped, and a key matched a second time is refused.
  for (const auto& [key, member] : value.items()) {
    for (int i = 0; i < 3; ++i) {
      if (key != names[i]) continue;
      if (fields[i]) return fail(json::duplicate_field(key));
      fields[i] = TRY(json::read_u64(member));
    }
  }
  for (int i = 0; i < 3; ++i) {
    // Only the first missing key is reported, in the order saved, night, early.
    if (!fields[i]) return fail(json::missing_field(names[i]));
  }
  return Counters{*fields[0], *fields[1], *fields[2]};
}

void keep_refused_store(const std::filesystem::path& path, std::string_view bytes, std::string_view why) {
  std::string name = path.filename().string();
  if (auto kept = files::keep_refused_copy(path, bytes)) {
    log_fmt("[games] {} could not be read ({}); kept it as {}", name, why, kept->filename().string());
  } else {
    log_fmt("[games] {} could not be read ({}) nor kept aside ({})", name, why, kept.error());
  }
}

Guarded<std::optional<StatsRecord>>& stats() {
  static auto* record = new Guarded<std::optional<StatsRecord>>();
  return *record;
}

void load_lifetime_counters(const std::filesystem::path& data_dir, std::size_t clip_count) {
  auto path = data_dir / "stats.json";
  std::optional<Counters> counters;
  if (auto text = files::read_file(path, json::kMaxFileBytes)) {
    if (auto parsed = parse_counters(*text)) counters = *parsed;
    else keep_refused_store(path, *text, parsed.error());
  }
  // For a missing or refused file, saved starts at the library's clip count and night and early at
  // zero. The result is written at once so the next start reads it instead of recounting; a failed
  // write is ignored.
  if (!counters) {
    counters = Counters{clip_count, 0, 0};
    (void)files::write_file_atomic(path, serialize_counters(*counters), files::Privacy::Private);
  }
  stats().set(StatsRecord{path, *counters});
}

Counters counters_after_save(Counters counters, int hour) {
  ++counters.saved;
  // Local hours 3 and 4 cover 03:00 to 04:59, and 5 and 6 cover 05:00 to 06:59.
  if (hour == 3 || hour == 4) ++counters.night;
  if (hour == 5 || hour == 6) ++counters.early;
  return counters;
}

void count_saved_clip(std::chrono::system_clock::time_point saved_at) {
  int hour = timefmt::local_hour(saved_at);
  stats().with_locked([&](std::optional<StatsRecord>& record) {
    if (!record) return;
    record->counters = counters_after_save(record->counters, hour);
    (void)files::write_file_atomic(record->path, serialize_counters(record->counters), files::Privacy::Private);
  });
}

}  // namespace zembra
