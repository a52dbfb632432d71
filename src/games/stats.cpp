#include "games/stats.h"

#include "common/files.h"
#include "common/json.h"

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
  if (value.is_array()) {
    if (value.size() != 3) return fail(json::invalid_length(value.size(), "struct Counters with 3 elements"));
    return Counters{TRY(json::read_u64(value[0])), TRY(json::read_u64(value[1])), TRY(json::read_u64(value[2]))};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Counters"));
  std::optional<std::uint64_t> fields[3];
  const char* names[3] = {"saved", "night", "early"};
  for (const auto& [key, member] : value.items()) {
    for (int i = 0; i < 3; ++i) {
      if (key != names[i]) continue;
      if (fields[i]) return fail(json::duplicate_field(key));
      fields[i] = TRY(json::read_u64(member));
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!fields[i]) return fail(json::missing_field(names[i]));
  }
  return Counters{*fields[0], *fields[1], *fields[2]};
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
  }
  if (!counters) {
    counters = Counters{clip_count, 0, 0};
    (void)files::write_file_atomic(path, serialize_counters(*counters));
  }
  stats().set(StatsRecord{path, *counters});
}

}  // namespace zembra
