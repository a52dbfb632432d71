/*
 * Builds the in-memory clip metadata from three JSON files in one data folder. load_clip_store
 * sets each file's path, then runs load_table once per file with that file's parser. Each parser
 * turns the text into JSON and then into a set or a map; squad tags go through read_squad_tag and
 * its field table. A failure in one file empties only that file's table, so the other two still
 * load.
 */
#include "core/clip_store.h"

#include "common/files.h"
#include "core/log.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Each entry binds a JSON key to a setter that fills that field of a SquadTag; read_record uses
// these entries to fill the record.
const json::Field<SquadTag> kSquadTagFields[] = {
    {"moment", [](SquadTag& t, const Json& v) -> Result<void> { t.moment = TRY(json::read_string(v)); return {}; }},
    {"from",
     [](SquadTag& t, const Json& v) -> Result<void> {
       // Unlike "moment", the teammate's name is read as an optional string.
       t.from = TRY(json::read_optional<std::string>(v, json::read_string));
       return {};
     }},
};

Result<SquadTag> read_squad_tag(const Json& v) {
  // The array form must have exactly two elements, one per field: ["clutch"] fails here with an
  // invalid-length error before read_record sees it.
  if (v.is_array() && v.size() != 2) return fail(json::invalid_length(v.size(), "tuple struct SquadTag with 2 elements"));
  // In the object form "moment" must be present as a key, while "from" may be left out; checking
  // first gives a missing_field("moment") error.
  if (v.is_object()) {
    bool has_moment = false;
    for (const auto& [key, _] : v.items()) has_moment = has_moment || key == "moment";
    if (!has_moment) return fail(json::missing_field("moment"));
  }
  return json::read_record<SquadTag>(v, "struct SquadTag", kSquadTagFields, {});
}

// Loads one store file. A file that exists but cannot be used gives an empty table with one log line; a refused
// one is first kept aside, since the next change writes the table over it.
template <class Table, class Parse>
Table load_table(const fs::path& path, Parse parse) {
  // Nothing at the path, as on a first run, is not a failure: the empty table comes back with no
  // log line.
  if (files::nothing_at(path)) return {};
  std::string name = path.filename().string();
  auto text = files::read_file(path, json::kMaxFileBytes);
  if (!text) {
    log_fmt("[clips] {} could not be read ({})", name, text.error());
    return {};
  }
  auto table = parse(*text);
  if (table) return std::move(*table);
  // Only text that was read but refused is kept aside, so what it held survives the next write of
  // the table.
  if (auto kept = files::keep_refused_copy(path, *text)) {
    log_fmt("[clips] {} could not be read ({}); kept it as {}", name, table.error(), kept->filename().string());
  } else {
    log_fmt("[clips] {} could not be read ({}) nor kept aside ({})", name, table.error(), kept.error());
  }
  return {};
}

}  // namespace

Result<std::set<std::string>> parse_favorites(std::string_view text) {
  auto value = TRY(json::parse_text(text));
  auto names = TRY(json::read_string_list(value));
  return std::set<std::string>(names.begin(), names.end());
}

Result<std::unordered_map<std::string, std::string>> parse_clip_games(std::string_view text) {
  return json::read_map<std::string>(TRY(json::parse_text(text)), json::read_string);
}

Result<std::unordered_map<std::string, SquadTag>> parse_squad_tags(std::string_view text) {
  return json::read_map<SquadTag>(TRY(json::parse_text(text)), read_squad_tag);
}

// The paths are set even when a file fails to load, so later writes of that table still know where
// it goes.
ClipStore load_clip_store(const fs::path& data_dir) {
  ClipStore store;
  store.favorites_path = data_dir / "favorites.json";
  store.games_path = data_dir / "games.json";
  store.squad_path = data_dir / "squad.json";
  store.favorites = load_table<std::set<std::string>>(store.favorites_path, parse_favorites);
  store.games = load_table<std::unordered_map<std::string, std::string>>(store.games_path, parse_clip_games);
  store.squad_tags = load_table<std::unordered_map<std::string, SquadTag>>(store.squad_path, parse_squad_tags);
  return store;
}

}  // namespace zembra
