// Giving a clip a new file name in its own folder; its thumbnail and its metadata follow it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clips/library.h"
#include "common/result.h"
#include "core/clip_store.h"

namespace zembra {

// The name as the user typed it, made a file name: forbidden characters and the characters that show nothing
// (drop_invisible_characters) dropped, white space and blank symbols (shows_as_space) trimmed at both ends,
// trailing dots removed, and leading dots and blanks removed (a hidden file would leave the library). None when
// nothing is left.
std::optional<std::string> clean_clip_name(std::string_view typed);

// Renames the clip to "<cleaned name>.mp4" beside it, never over an existing file, and re-keys its favourite
// mark, game and squad tag. The caller holds the store's lock. Errors: "Invalid name", "A clip with that name
// already exists", the system's text of the rename, or "rename failed" when the renamed file cannot be described.
Result<Clip> rename_clip(ClipStore& store, const std::filesystem::path& path, std::string_view name);

}  // namespace zembra
