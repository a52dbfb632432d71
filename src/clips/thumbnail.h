// Clip thumbnails: a 640-pixel-wide JPEG taken one second into the clip, in ".thumbs" beside it, named after it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra {

// <clip's folder>/.thumbs/<clip name>.jpg, by path arithmetic alone.
std::filesystem::path thumbnail_path(const std::filesystem::path& clip);

// The thumbnail, made unless something already exists at its path. It is made inside the app with FFmpeg's
// libraries (by the FFmpeg program when they fail) into a job-unique temporary file that is renamed into place only
// when complete, so a failed run never leaves a thumbnail that counts as made.
Result<std::filesystem::path> make_thumbnail(const std::filesystem::path& clip);

// The picture of `source` at `seconds` (in the app: the first within 50 ms of it), as a thumbnail, in a new temporary file in `folder` (created when missing);
// the caller renames it into place or removes it.
Result<std::filesystem::path> render_thumbnail(const std::filesystem::path& source, double seconds,
                                               const std::filesystem::path& folder);

// A new temporary file name in `folder` (created when missing) for a thumbnail another FFmpeg run writes.
Result<std::filesystem::path> new_thumbnail_part(const std::filesystem::path& folder);
// The FFmpeg output arguments that write the first picture the output gets, as a thumbnail, to `part`; the filters
// `first_filters` (each followed by a comma) come before the scaling.
std::vector<std::string> thumbnail_output_args(const std::filesystem::path& part, std::string_view first_filters = {});

}  // namespace zembra
