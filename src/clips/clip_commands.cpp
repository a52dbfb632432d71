#include "clips/clip_commands.h"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "clips/clip_metadata.h"
#include "clips/library.h"
#include "clips/mic_track.h"
#include "clips/rename.h"
#include "clips/replay_save.h"
#include "clips/thumbnail.h"
#include "clips/trim.h"
#include "common/files.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/text.h"
#include "core/events.h"
#include "core/log.h"
#include "platform/desktop.h"
#include "platform/explorer.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

fs::path clips_folder(App app) {
  return app.state.settings.with_locked([](const Settings& s) { return s.output_dir; });
}

// The library is listed again and again: a file it leaves out is told once per run.
void log_left_out_once(const fs::path& path) {
  static Guarded<std::set<std::string>> told;
  if (told.with_locked([&](std::set<std::string>& seen) { return seen.insert(path.native()).second; })) {
    log_fmt("[clips] left out of the library, its name is not valid UTF-8: {}", text::lossy_utf8(path.native()));
  }
}

// The copy without the microphone would otherwise outlive its clip until the next start.
void forget_nomic_copy(const fs::path& clip) {
  auto folder = nomic_folder();
  if (!folder) return;
  fs::path copy = nomic_copy_path(*folder, clip);
  std::error_code ec;
  if (fs::remove(copy, ec)) fs::remove(copy.parent_path(), ec);  // only when it held nothing else
}

}  // namespace

Result<fs::path> clip_in_library(App app, const fs::path& path, ClipPresence presence) {
  return library_clip_path(path, clips_folder(app), presence);
}

Result<std::string> save_clip_command(App app) {
  auto saved = TRY(save_replay_clip(app, std::nullopt, false));
  return serialize_clip(saved.clip);
}

Result<std::string> list_clips_command(App app) {
  fs::path folder = clips_folder(app);
  auto clips = app.state.clips.with_locked([&](const ClipStore& store) { return scan_clips(folder, store); });
  std::vector<fs::path> left_out;
  std::string listed = serialize_clips(clips, left_out);
  for (const auto& path : left_out) log_left_out_once(path);
  return listed;
}

Result<void> set_favorite_command(App app, const fs::path& path, bool favorite) {
  // The store is keyed by file name: a name that names no clip would only grow favorites.json.
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  app.state.clips.with_locked([&](ClipStore& store) { set_clip_favorite(store, clip, favorite); });
  return {};
}

Result<std::string> ensure_thumb_command(App app, const fs::path& path) {
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  fs::path thumb = TRY(make_thumbnail(clip));
  return json::dump_compact(TRY(json::path_text(thumb)));
}

Result<void> delete_clip_command(App app, const fs::path& path) {
  // A clip the user already deleted in the clips folder is still a clip of the library (its folder is checked in
  // its place): deleting it drops what the app keeps for it, so its card can go.
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MayBeMissing));
  TRY_VOID(app.state.clips.with_locked([&](ClipStore& store) -> Result<void> {
    if (!files::nothing_at(clip)) return remove_clip(clip, store);
    forget_clip(clip, store);
    return {};
  }));
  forget_nomic_copy(clip);
  return {};
}

Result<std::string> rename_clip_command(App app, const fs::path& path, const std::string& name) {
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  auto renamed = TRY(app.state.clips.with_locked([&](ClipStore& store) { return rename_clip(store, clip, name); }));
  return serialize_clip(renamed);
}

Result<void> reveal_clip_command(App app, const fs::path& path) {
  explorer::reveal_file(TRY(clip_in_library(app, path, ClipPresence::MustExist)));
  return {};
}

Result<std::string> clip_has_mic_command(App app, const fs::path& path) {
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  return std::string(has_separate_mic_track(clip) ? "true" : "false");
}

Result<std::string> clip_without_mic_command(App app, const fs::path& path) {
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  fs::path copy = TRY(copy_without_mic(clip, TRY(nomic_folder())));
  app.desktop.grant_asset_file(copy);
  return json::dump_compact(TRY(json::path_text(copy)));
}

Result<std::string> trim_clip_command(App app, const fs::path& path, double start, double end, bool replace,
                                      std::optional<bool> mic) {
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  // Named by the path the page asked with, which is how the page knows its clip.
  json::Json asked = TRY(json::path_text(path));
  auto report = [app, asked](double done, double total) {
    json::Json payload = {{"path", asked}, {"done", done}, {"total", total}};
    app.desktop.emit(events::kTrimProgress, json::dump_compact(payload));
  };
  auto trimmed = TRY(trim_clip(app, {.clip = clip, .start = start, .end = end, .replace = replace,
                                     .mic = mic.value_or(true), .on_progress = report}));
  return serialize_clip(trimmed);
}

Result<void> copy_clip_file_command(App app, const fs::path& path, std::optional<bool> mic) {
  fs::path file = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  if (!mic.value_or(true)) file = TRY(copy_without_mic(file, TRY(nomic_folder())));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("the clip no longer exists");
  return app.desktop.set_clipboard_file(file);
}

void open_clips_folder(App app) {
  fs::path folder = clips_folder(app);
  std::error_code ec;
  fs::create_directories(folder, ec);
  explorer::open_folder(folder);
}

void open_screenshots_folder(App app) {
  fs::path folder = clips_folder(app) / "Screenshots";
  std::error_code ec;
  fs::create_directories(folder, ec);
  explorer::open_folder(folder);
}

}  // namespace zembra
