// The clip metadata: favourites, games and squad tags of clip files, kept in favorites.json, games.json and
// squad.json in the roaming data folder. The state holds the record; its lookups, changes and writes are the clip
// library's (clips/clip_metadata.h).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "common/json.h"
#include "common/result.h"

namespace zembra {

struct SquadTag {
  std::string moment;
  std::optional<std::string> from;  // the teammate's name when saved for their moment
  bool operator==(const SquadTag&) const = default;
};

struct ClipStore {
  std::filesystem::path favorites_path;
  std::filesystem::path games_path;
  std::filesystem::path squad_path;
  std::set<std::string> favorites;                      // clip file names
  std::unordered_map<std::string, std::string> games;   // clip file name -> game
  std::unordered_map<std::string, SquadTag> squad_tags;  // clip file name -> tag
};

// Reads the three files; a missing or refused file gives an empty table for that file alone. A file that exists
// but is refused is first kept as "<name>.bad" (logged once), so the next write cannot lose what it held.
ClipStore load_clip_store(const std::filesystem::path& data_dir);

// The accepted forms, for the loader and its tests.
Result<std::set<std::string>> parse_favorites(std::string_view text);
Result<std::unordered_map<std::string, std::string>> parse_clip_games(std::string_view text);
Result<std::unordered_map<std::string, SquadTag>> parse_squad_tags(std::string_view text);

}  // namespace zembra
