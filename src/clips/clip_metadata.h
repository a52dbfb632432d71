// The clip metadata store's lookups and changes: favourites, games and squad tags keyed by a clip's file name,
// so a clip keeps them when it moves between the clips folder and its game folders.
//
// Every change writes its whole table (compact JSON) through a temporary file and a rename, so a crash or a
// full disk never leaves a half-written table. A failed write is silent: memory keeps the change and the next
// write of that table carries it. The caller holds the store's lock (AppState.clips) when it is the shared one;
// jobs change the shared store under that lock, never a private copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/clip_store.h"

namespace zembra {

// The clip's file name with its extension (lossy text), or "" when the path has no last component.
std::string clip_key(const std::filesystem::path& clip);

std::optional<std::string> clip_game(const ClipStore& store, const std::filesystem::path& clip);
bool is_clip_favorite(const ClipStore& store, const std::filesystem::path& clip);
std::optional<SquadTag> clip_squad_tag(const ClipStore& store, const std::filesystem::path& clip);

// Writes games.json only when the table changed.
void set_clip_game(ClipStore& store, const std::filesystem::path& clip, std::optional<std::string> game);
// Writes favorites.json every time.
void set_clip_favorite(ClipStore& store, const std::filesystem::path& clip, bool favorite);
// Writes squad.json on every set, and on a clear that removed an entry.
void set_clip_squad_tag(ClipStore& store, const std::filesystem::path& clip, std::optional<SquadTag> tag);

void save_favorites(const ClipStore& store);
void save_clip_games(const ClipStore& store);
void save_squad_tags(const ClipStore& store);

// Deletes the clip file, then its thumbnail and its three entries. When the file cannot be deleted nothing else
// is touched and the system's error text is returned.
Result<void> remove_clip(const std::filesystem::path& clip, ClipStore& store);
// What remove_clip drops after the file: the thumbnail (when there is one) and the three entries.
void forget_clip(const std::filesystem::path& clip, ClipStore& store);

}  // namespace zembra
