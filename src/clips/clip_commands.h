// The clip library's commands. Each takes its arguments already read and returns the reply's JSON text or the
// failure sentence. Every path from a page must first name a clip of the library (library_clip_path), so no
// command can touch a folder, a file that is not a clip, or anything outside the clips folder. A clip that is not
// there is answered as gone ("the clip no longer exists") by every one of them but `delete_clip`, before a later
// step could answer for it in words that hide what happened (a `false`, a failed FFmpeg run).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "clips/library.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// The path when it names a clip of the library in the clips folder in force (library_clip_path).
Result<std::filesystem::path> clip_in_library(App app, const std::filesystem::path& path, ClipPresence presence);

// `save_clip`: the saved clip; no popup, no notification.
Result<std::string> save_clip_command(App app);
// `list_clips`: the library, newest first.
Result<std::string> list_clips_command(App app);
// `set_favorite`: a failed write of favorites.json is not reported.
Result<void> set_favorite_command(App app, const std::filesystem::path& path, bool favorite);
// `ensure_thumb`: the thumbnail's path as JSON text.
Result<std::string> ensure_thumb_command(App app, const std::filesystem::path& path);
// `delete_clip`: the clip, its thumbnail, its metadata and its copy without the microphone; the system's text when
// the file cannot be deleted. A clip whose file is already gone counts as deleted once the rest is.
Result<void> delete_clip_command(App app, const std::filesystem::path& path);
// `rename_clip`: the clip under its new name.
Result<std::string> rename_clip_command(App app, const std::filesystem::path& path, const std::string& name);
// `reveal_clip`: the clip's folder with the clip selected.
Result<void> reveal_clip_command(App app, const std::filesystem::path& path);
// `clip_has_mic`: "true" when the clip has a separate microphone track, else "false".
Result<std::string> clip_has_mic_command(App app, const std::filesystem::path& path);
// `clip_without_mic`: the path of the copy without the microphone as JSON text; the pages may then play it.
Result<std::string> clip_without_mic_command(App app, const std::filesystem::path& path);
// `trim_clip`: the trimmed clip. `mic` absent counts as true.
Result<std::string> trim_clip_command(App app, const std::filesystem::path& path, double start, double end,
                                      bool replace, std::optional<bool> mic);
// `copy_clip_file`: the clip's file (or, with `mic` false, its copy without the microphone) on the clipboard, for
// a file manager or a chat program to paste.
Result<void> copy_clip_file_command(App app, const std::filesystem::path& path, std::optional<bool> mic);
// `open_clips_folder` (also the tray's item): the clips folder, created when missing.
void open_clips_folder(App app);
// `open_screenshots_folder`: "Screenshots" in the clips folder, created when missing.
void open_screenshots_folder(App app);

}  // namespace zembra
