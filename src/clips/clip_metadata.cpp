/*
 * Favourites, games and squad tags live in a ClipStore keyed by clip_key. Each setter changes its
 * map in memory, then the matching save function rebuilds that whole table as JSON and passes it
 * to write_table, which ignores whether the write worked. Removing a clip unlinks its file first
 * and only then calls forget_clip, which clears the thumbnail and the three entries.
 */
#include "clips/clip_metadata.h"

#include <unistd.h>

#include <cerrno>

#include "clips/library.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/json.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A failed write leaves the table in memory; the next write of the same table carries it whole.
void write_table(const fs::path& path, const Json& table) {
  (void)files::write_file_atomic(path, json::dump_compact(table), files::Privacy::Private);
}

}  // namespace

// Any path for which clip_file_name gives nothing maps to the empty key.
std::string clip_key(const fs::path& clip) { return clip_file_name(clip).value_or(""); }

std::optional<std::string> clip_game(const ClipStore& store, const fs::path& clip) {
  auto it = store.games.find(clip_key(clip));
  if (it == store.games.end()) return std::nullopt;
  return it->second;
}

bool is_clip_favorite(const ClipStore& store, const fs::path& clip) { return store.favorites.contains(clip_key(clip)); }

std::optional<SquadTag> clip_squad_tag(const ClipStore& store, const fs::path& clip) {
  auto it = store.squad_tags.find(clip_key(clip));
  if (it == store.squad_tags.end()) return std::nullopt;
  return it->second;
}

void set_clip_game(ClipStore& store, const fs::path& clip, std::optional<std::string> game) {
  std::string key = clip_key(clip);
  if (game) {
    // try_emplace adds the game when the clip has none; setting the same game twice returns here
    // without writing games.json again.
    auto [it, inserted] = store.games.try_emplace(key, *game);
    if (!inserted && it->second == *game) return;
    it->second = std::move(*game);
  } else if (store.games.erase(key) == 0) {
    return;
  }
  save_clip_games(store);
}

void set_clip_favorite(ClipStore& store, const fs::path& clip, bool favorite) {
  std::string key = clip_key(clip);
  if (favorite) store.favorites.insert(key);
  else store.favorites.erase(key);
  save_favorites(store);
}

void set_clip_squad_tag(ClipStore& store, const fs::path& clip, std::optional<SquadTag> tag) {
  std::string key = clip_key(clip);
  if (tag) store.squad_tags.insert_or_assign(key, std::move(*tag));
  else if (store.squad_tags.erase(key) == 0) return;
  save_squad_tags(store);
}

void save_favorites(const ClipStore& store) {
  Json list = Json::array();
  for (const auto& name : store.favorites) list.push_back(name);
  write_table(store.favorites_path, list);
}

void save_clip_games(const ClipStore& store) {
  Json table = Json::object();
  for (const auto& [name, game] : store.games) table[name] = game;
  write_table(store.games_path, table);
}

void save_squad_tags(const ClipStore& store) {
  Json table = Json::object();
  for (const auto& [name, tag] : store.squad_tags) {
    Json entry = Json::object();
    entry["moment"] = tag.moment;
    // A missing `from` is written as JSON null, so every entry carries both keys.
    entry["from"] = tag.from ? Json(*tag.from) : Json(nullptr);
    table[name] = std::move(entry);
  }
  write_table(store.squad_path, table);
}

Result<void> remove_clip(const fs::path& clip, ClipStore& store) {
  // errno is read straight after the failed unlink, before any other call can change it.
  if (::unlink(clip.c_str()) != 0) return fail(files::os_error(errno));
  forget_clip(clip, store);
  return {};
}

void forget_clip(const fs::path& clip, ClipStore& store) {
  ::unlink(thumbnail_path(clip).c_str());
  set_clip_favorite(store, clip, false);
  set_clip_game(store, clip, std::nullopt);
  set_clip_squad_tag(store, clip, std::nullopt);
}

}  // namespace zembra
