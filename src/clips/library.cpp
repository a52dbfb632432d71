#include "clips/library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "clips/clip_metadata.h"
#include "clips/mp4.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/text.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The creation time in milliseconds since 1970, truncated; none before 1970 or when the file cannot be read.
std::optional<std::pair<std::int64_t, std::uint64_t>> created_and_size(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME | STATX_SIZE, &sx) != 0) {
    return std::nullopt;
  }
  // Some file systems keep no birth time; the last change of the contents is the nearest they have.
  const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  if (t.tv_sec < 0) return std::nullopt;
  std::int64_t ms = t.tv_sec * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1'000'000);
  return std::pair{ms, static_cast<std::uint64_t>(sx.stx_size)};
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The extension of a file name: after its last dot, none when that dot is the first character.
std::string_view extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

bool is_clip_file(const fs::path& path) {
  std::error_code ec;
  return has_clip_extension(path) && fs::is_regular_file(fs::status(path, ec));
}

// Regular clip files of a game folder, in listing order; its own subfolders are not entered.
void collect_folder(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_clip_file(it->path())) out.push_back(it->path());
  }
}

bool is_searched_folder(const fs::path& folder) {
  std::string name = text::lossy_utf8(folder.filename().native());
  return !name.starts_with('.') && !text::ascii_iequals(name, "screenshots");
}

constexpr const char* kNotInClipsFolder = "This file is not in the clips folder.";
constexpr const char* kNotAClip = "This file is not a clip.";
constexpr const char* kClipGone = "the clip no longer exists";

// An absolute path the kernel reads exactly as it is written: no ".", "..", empty part or NUL.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return false;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Whether `folder` is where the listing looks for clips: the clips folder, or one of its subfolders that it
// searches. The clips folder counts as written and as resolved.
bool is_listed_folder(const fs::path& folder, const fs::path& clips_folder) {
  const fs::path written = files::plain_form(clips_folder);
  const fs::path real = files::resolved(clips_folder);
  if (folder == written || folder == real) return true;
  fs::path above = folder.parent_path();
  return (above == written || above == real) && is_searched_folder(folder);
}

}  // namespace

Result<fs::path> library_clip_path(const fs::path& path, const fs::path& clips_folder, ClipPresence presence) {
  if (clips_folder.empty() || !clips_folder.is_absolute()) return fail(kNotInClipsFolder);
  if (!is_plain_absolute(path) || !is_listed_folder(path.parent_path(), clips_folder)) return fail(kNotInClipsFolder);
  // A game folder that is a link must stay inside too.
  const fs::path real_clips = files::resolved(clips_folder);
  if (!files::path_within(files::resolved(path.parent_path()), real_clips)) return fail(kNotInClipsFolder);

  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) == 0) {
    if (!S_ISDIR(folder.st_mode)) return fail(kNotAClip);
  } else if (::lstat(path.parent_path().c_str(), &folder) == 0) {
    // A folder link that leads to nothing is kept as written by the resolving above: where it would lead cannot
    // be shown to stay inside.
    return fail(kNotInClipsFolder);
  }
  if (!has_clip_extension(path)) return fail(kNotAClip);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (presence == ClipPresence::MustExist) return fail(kClipGone);
    return path;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!files::path_within(files::resolved(path), real_clips)) return fail(kNotInClipsFolder);
    if (::stat(path.c_str(), &st) != 0) return fail(kClipGone);  // a link to nothing
  }
  if (!S_ISREG(st.st_mode)) return fail(kNotAClip);
  return path;
}

std::optional<std::string> clip_file_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == path.root_directory() || *last == path.root_name()) return std::nullopt;
  return text::lossy_utf8(last->native());
}

std::optional<std::string> clip_name(const fs::path& path) {
  auto file_name = clip_file_name(path);
  if (!file_name) return std::nullopt;
  auto dot = file_name->rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name->substr(0, dot);
}

bool has_clip_extension(const fs::path& path) {
  auto file_name = clip_file_name(path);
  return file_name && text::ascii_iequals(extension_of(*file_name), "mp4");
}

std::optional<Clip> build_clip(const fs::path& path, const ClipStore& store) {
  auto stat = created_and_size(path);
  if (!stat) return std::nullopt;
  auto name = clip_name(path);
  if (!name) return std::nullopt;
  Clip clip;
  clip.created = stat->first;
  clip.size = stat->second;
  clip.name = std::move(*name);
  clip.duration = mp4_duration(path).value_or(0.0);
  clip.favorite = is_clip_favorite(store, path);
  fs::path thumb = thumbnail_path(path);
  if (exists_at(thumb)) clip.thumb = std::move(thumb);
  clip.game = clip_game(store, path);
  if (auto tag = clip_squad_tag(store, path)) {
    clip.moment = tag->moment;
    clip.squad_from = tag->from;
  }
  clip.path = path;
  return clip;
}

Result<Json> clip_json(const Clip& clip) {
  Json out = Json::object();
  out["path"] = TRY(json::path_text(clip.path));
  out["name"] = clip.name;
  out["size"] = clip.size;
  out["created"] = clip.created;
  out["duration"] = clip.duration;
  out["favorite"] = clip.favorite;
  out["thumb"] = clip.thumb ? TRY(json::path_text(*clip.thumb)) : Json(nullptr);
  out["game"] = text_or_null(clip.game);
  out["moment"] = text_or_null(clip.moment);
  out["squad_from"] = text_or_null(clip.squad_from);
  return out;
}

Result<std::string> serialize_clip(const Clip& clip) { return json::dump_compact(TRY(clip_json(clip))); }

std::string serialize_clips(const std::vector<Clip>& clips, std::vector<fs::path>& left_out) {
  Json list = Json::array();
  for (const auto& clip : clips) {
    if (auto item = clip_json(clip)) list.push_back(std::move(*item));
    else left_out.push_back(clip.path);
  }
  return json::dump_compact(list);
}

std::vector<Clip> scan_clips(const fs::path& folder, const ClipStore& store) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code status_ec;
    auto status = fs::status(entry, status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      if (is_searched_folder(entry)) collect_folder(entry, paths);
    } else if (fs::is_regular_file(status) && has_clip_extension(entry)) {
      paths.push_back(entry);
    }
  }
  std::vector<Clip> clips;
  clips.reserve(paths.size());
  for (const auto& path : paths) {
    // Only what the clip commands take: a clip reached through a link that leads out of the folder would be
    // listed and then refused by every command.
    if (!library_clip_path(path, folder, ClipPresence::MustExist)) continue;
    if (auto clip = build_clip(path, store)) clips.push_back(std::move(*clip));
  }
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.created > b.created; });
  return clips;
}

}  // namespace zembra
