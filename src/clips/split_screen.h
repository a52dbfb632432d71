// Split-screen of a squad moment: the user's clip and up to three teammates' shared videos of the same moment,
// side by side on a 1920x1080 canvas, each tile labelled with the player's name, with the sound of the user's
// clip alone. The teammates' videos ("angles") come from the online service; one FFmpeg run renders the result
// beside the user's clip, which takes over its game and squad tag.
//
// Every job works in a private folder of its own (downloads, label files), under names it makes itself, so two
// jobs never share a file and a tile never shows another teammate's video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// One teammate's video of the moment; every text comes from the network.
struct Angle {
  std::string id;
  std::string name;
  std::string video;  // an absolute address of an MP4 file
};

struct Angles {
  std::vector<Angle> angles;
};

Result<Angle> read_angle(const json::Json& value);
Result<Angles> read_angles(const json::Json& value);

// A downloaded angle as the render takes it.
struct AngleFile {
  std::filesystem::path path;
  std::string name;  // the tile's label
};

inline constexpr std::size_t kMaxAngles = 3;
// No teammate's clip is anywhere near this long; a bigger download is not a clip.
inline constexpr std::uint64_t kMaxAngleBytes = 2ull * 1024 * 1024 * 1024;

// The angle's id with every character but ASCII letters, digits, "-" and "_" removed (possibly empty).
std::string angle_key(std::string_view id);
// A path written as a file option's value inside an FFmpeg filter graph: escaped for the option, then for the
// graph, so no character of it can end the option or the filter.
std::string escape_filter_path(const std::filesystem::path& path);

// How one angle lines up with the user's clip: both end together.
struct AngleAlignment {
  std::optional<double> seek;  // "-ss" before the angle's input: the angle is longer
  std::string pad_prefix;      // "tpad=…," holding the first frame: the angle is shorter
};
AngleAlignment align_angle(double clip_seconds, std::optional<double> angle_seconds);

// Everything one render is made of.
struct SplitPlan {
  std::filesystem::path clip;
  double clip_seconds = 0;
  std::vector<AngleFile> angles;                     // 1 to 3
  std::vector<std::optional<double>> angle_seconds;  // per angle; none when unknown
  std::vector<std::filesystem::path> label_files;    // per tile, the user's first
  std::optional<std::filesystem::path> font;         // none: no labels
  bool keep_all_audio = true;
  std::string encoder_kind;
  std::filesystem::path output;
};
// The filter graph of the tiles and their layout, ending in "[out]".
std::string split_screen_graph(const SplitPlan& plan);
// FFmpeg's arguments after ffmpeg_command().
std::vector<std::string> split_screen_args(const SplitPlan& plan);
// "<name> (split-screen).mp4", then "<name> (split-screen <k>).mp4" for k = 2, 3, ...
std::string split_screen_file_name(std::string_view clip_name, int k);
// The label font: fontconfig's bold sans-serif, else DejaVu's; none when neither is there.
std::optional<std::filesystem::path> label_font();

// Renders the split-screen beside the clip from angles already on disk, under the first free name, with its
// thumbnail; `work` is the job's private folder for its label files. Returns the result's path. Touches no state
// of the app.
Result<std::filesystem::path> render_split_screen(const std::filesystem::path& clip,
                                                  const std::vector<AngleFile>& angles,
                                                  const std::string& encoder_kind, bool keep_all_audio,
                                                  const std::filesystem::path& work);

// The command: the clip's moment, its angles from the service, the render, and the new clip as JSON.
Result<std::string> split_screen_clip_command(App app, const std::filesystem::path& path, std::optional<bool> mic);

// "Zembra! angles" in the local data folder: the jobs' private folders, removed at every start of the program.
Result<std::filesystem::path> angles_folder();

}  // namespace zembra
