// The clip library: a clip is an MP4 file in the clips folder or in one of its direct subfolders (one per game).
// There is no database: every listing walks the folders again and describes each file from the file system, its
// movie header and the metadata store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/clip_store.h"

namespace zembra {

struct Clip {
  std::filesystem::path path = {};  // exactly as it was handed to build_clip
  std::string name = {};            // the file name without its last extension
  std::uint64_t size = 0;
  std::int64_t created = 0;    // milliseconds since 1970, truncated
  double duration = 0.0;       // seconds; 0.0 when the movie header cannot be read
  bool favorite = false;
  std::optional<std::filesystem::path> thumb = {};
  std::optional<std::string> game = {};
  std::optional<std::string> moment = {};
  std::optional<std::string> squad_from = {};
};

// The last component of the path as lossy text; none when the path ends in a root or in "..".
std::optional<std::string> clip_file_name(const std::filesystem::path& path);
// The file name before its last dot (a name whose only dot is its first character is kept whole).
std::optional<std::string> clip_name(const std::filesystem::path& path);
// The extension "mp4" in any ASCII case, by the same rule.
bool has_clip_extension(const std::filesystem::path& path);

// None when the file cannot be read or was created before 1970. The creation time is the birth time where the
// file system keeps one, else the last modification.
std::optional<Clip> build_clip(const std::filesystem::path& path, const ClipStore& store);

// The ten keys in declaration order; fails only when a path is not valid Unicode.
Result<json::Json> clip_json(const Clip& clip);
Result<std::string> serialize_clip(const Clip& clip);
// The listing's array. A clip whose path cannot be written as Unicode text is left out, its path added to
// `left_out`: one such name must not hide every other clip.
std::string serialize_clips(const std::vector<Clip>& clips, std::vector<std::filesystem::path>& left_out);

// Whether a clip command may act on a path that names nothing.
enum class ClipPresence { MayBeMissing, MustExist };

// `path` unchanged when it names a clip of the library in `clips_folder`: a regular ".mp4" file (in any ASCII
// case), or a link to one that stays inside the folder, lying in the folder itself or in a subfolder the listing
// searches. A link is acted on as the link. Every clip path a page sends goes through this before a file is
// touched. The refusals: "This file is not in the clips folder." (also for a relative path, one with ".", ".." or
// a NUL character, one that leads out through a link, or one whose folder is a link to nothing), "This file is
// not a clip." (a folder, another kind of file, or a path below a file) and, when it must exist, "the clip no
// longer exists".
Result<std::filesystem::path> library_clip_path(const std::filesystem::path& path,
                                                const std::filesystem::path& clips_folder, ClipPresence presence);

// The clips of the folder and of its direct subfolders (not those starting with "." nor "screenshots" in any
// case), newest first; clips created at the same moment keep the order they were found in. Only clips that
// library_clip_path takes are listed (none that a link leads to outside the folder). Never fails.
std::vector<Clip> scan_clips(const std::filesystem::path& folder, const ClipStore& store);

}  // namespace zembra
