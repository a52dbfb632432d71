#include "clips/rename.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "clips/clip_metadata.h"
#include "clips/game_folders.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/text.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// Moves the favourite mark, the game and the squad tag from the old file name to the new one, writing only the
// tables that held an entry.
void rekey_metadata(ClipStore& store, const fs::path& from, const fs::path& to) {
  if (store.favorites.erase(clip_key(from)) > 0) {
    store.favorites.insert(clip_key(to));
    save_favorites(store);
  }
  if (auto game = store.games.extract(clip_key(from))) {
    store.games.insert_or_assign(clip_key(to), std::move(game.mapped()));
    save_clip_games(store);
  }
  if (auto tag = clip_squad_tag(store, from)) {
    set_clip_squad_tag(store, from, std::nullopt);
    set_clip_squad_tag(store, to, std::move(*tag));
  }
}

}  // namespace

std::optional<std::string> clean_clip_name(std::string_view typed) {
  // A character that turns the text around makes a name read as something it is not: the file "evil\u202Egnp.mp4"
  // shows as "evil4pm.png". One that shows nothing, or draws a blank, can make a name that looks empty.
  std::string name = trim_blanks(drop_invisible_characters(drop_forbidden_characters(typed)));
  while (name.ends_with('.')) name.pop_back();
  // A name that starts with a dot is a hidden file, which the library never lists: the clip would vanish.
  std::u32string chars = text::to_utf32(name);
  std::size_t first = 0;
  while (first < chars.size() && (chars[first] == U'.' || shows_as_space(chars[first]))) ++first;
  name = text::to_utf8(std::u32string_view(chars).substr(first));
  if (name.empty()) return std::nullopt;
  return name;
}

Result<Clip> rename_clip(ClipStore& store, const fs::path& path, std::string_view name) {
  auto cleaned = clean_clip_name(name);
  if (!cleaned) return fail("Invalid name");
  fs::path target = path;
  target.replace_filename(*cleaned + ".mp4");

  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail("A clip with that name already exists");
  // The check above and the rename are one step for the file system: a file that appears in between is kept.
  if (int err = files::rename_no_replace(path, target); err != 0) {
    if (err == EEXIST) return fail("A clip with that name already exists");
    return fail(files::os_error(err));
  }

  ::rename(thumbnail_path(path).c_str(), thumbnail_path(target).c_str());
  rekey_metadata(store, path, target);
  auto clip = build_clip(target, store);
  if (!clip) return fail("rename failed");
  return std::move(*clip);
}

}  // namespace zembra
