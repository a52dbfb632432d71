/*
 * Turns a squad clip into a split-screen video. The command fetches the moment's angles from the
 * service and downloads each into a private job folder. It measures every length and aligns each
 * angle to the clip by seeking into it or padding its start. It then builds an FFmpeg filter graph
 * that tiles the clip and its angles onto 1920x1080 and re-encodes into a temporary file beside
 * the clip. That file is renamed to a split-screen name, and the store gives it the clip's game
 * and squad tag. The JSON readers and the argument and graph builders are kept free of the system,
 * so they can be checked alone.
 */
#include "clips/split_screen.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "build_config.h"
#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "clips/library.h"
#include "clips/mic_track.h"
#include "clips/mp4.h"
#include "clips/thumbnail.h"
#include "clips/trim.h"
#include "common/files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "core/busy_jobs.h"
#include "core/log.h"
#include "online/api.h"
#include "online/download.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Maps each JSON key of an angle to the member it fills; read_angle names all three as required.
constexpr std::array<json::Field<Angle>, 3> kAngleFields{{
    {"id", [](Angle& a, const Json& v) { return json::read_into(a.id, v, json::read_string); }},
    {"name", [](Angle& a, const Json& v) { return json::read_into(a.name, v, json::read_string); }},
    {"video", [](Angle& a, const Json& v) { return json::read_into(a.video, v, json::read_string); }},
}};

Result<std::vector<Angle>> read_angle_list(const Json& value) { return json::read_list<Angle>(value, read_angle); }

constexpr std::array<json::Field<Angles>, 1> kAnglesFields{{
    {"angles", [](Angles& a, const Json& v) { return json::read_into(a.angles, v, read_angle_list); }},
}};

// Whatever the record form, an array must hold exactly its fields.
Result<void> exact_length(const Json& value, std::size_t fields, std::string_view struct_name) {
  // An object passes untouched; only the array form is counted, so a two-element array for Angle
  // fails before any field is read.
  if (value.is_array() && value.size() != fields) {
    return fail(json::invalid_length(value.size(), fmt::format("{} with {} elements", struct_name, fields)));
  }
  return {};
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string three_decimals(double seconds) { return fmt::format("{:.3f}", seconds); }

// A bare file name has no parent, so its folder is the working directory rather than an empty
// path.
fs::path folder_of(const fs::path& clip) { return clip.has_parent_path() ? clip.parent_path() : fs::path("."); }

// In the clip's folder, so the result is renamed into place without a copy; a name of its own per job.
fs::path temporary_output(const fs::path& clip) {
  // The process id keeps apart two processes writing beside the same clip, and the atomic counter
  // keeps apart two jobs of one process.
  static std::atomic<unsigned> counter{0};
  return folder_of(clip) / fmt::format(".split-{}-{}.part", ::getpid(), counter++);
}

// Far longer than the render of the longest clip takes; an FFmpeg still running after this is stuck.
constexpr auto kRenderLimit = 2h;

// Indexed by tile count (the clip plus its angles), so only entries 2 to 4 are used. Two 960x540
// tiles side by side are padded to 1920x1080 with 270 px above; three put the third centred under
// the first two; four make a 2x2 grid.
const char* const kLayouts[] = {
    "",
    "",
    "xstack=inputs=2:layout=0_0|960_0,pad=1920:1080:0:270:black",
    "xstack=inputs=3:layout=0_0|960_0|480_540:fill=black",
    "xstack=inputs=4:layout=0_0|960_0|0_540|960_540",
};

// A job's private folder under the angles folder, removed with everything in it when the job ends.
class JobFolder {
 public:
  static Result<JobFolder> create() {
    // The angles folder is narrowed to its owner. mkdtemp then replaces the six X's, creates a
    // fresh folder and fails with the OS error rather than reuse one.
    fs::path root = TRY(angles_folder());
    TRY_VOID(files::create_dirs(root));
    ::chmod(root.c_str(), 0700);
    std::string name = (root / "job-XXXXXX").string();
    if (!::mkdtemp(name.data())) return fail(files::os_error(errno));
    return JobFolder(fs::path(name));
  }
  // Empties the moved-from path so only one destructor removes the folder; errors from the removal
  // are swallowed through ec.
  JobFolder(JobFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  JobFolder& operator=(JobFolder&&) = delete;
  ~JobFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit JobFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Takes at most kMaxAngles angles in list order and stops at the first failure. Files already
// fetched stay until the caller's job folder is removed.
Result<std::vector<AngleFile>> download_angles(const std::vector<Angle>& angles, const fs::path& folder) {
  std::vector<AngleFile> files;
  for (std::size_t i = 0; i < angles.size() && i < kMaxAngles; ++i) {
    const Angle& angle = angles[i];
    // Led by the angle's place in the list: two angles whose ids filter to one key keep files of their own.
    fs::path target = folder / fmt::format("{}-{}.mp4", i + 1, angle_key(angle.id));
    // An address without https is refused before anything is fetched.
    if (!http::secure_url(angle.video, build::kTestBridge)) {
      return fail(fmt::format("Couldn't download {}'s angle: its address does not use https", angle.name));
    }
    // Each download is capped at kMaxAngleBytes, and its error is reported under the teammate's
    // name.
    if (auto got = download_to_file(angle.video, target, http::kStallLimit, kMaxAngleBytes); !got) {
      return fail(fmt::format("Couldn't download {}'s angle: {}", angle.name, got.error()));
    }
    files.push_back(AngleFile{target, angle.name});
  }
  return files;
}

}  // namespace

// The length check comes first, so an array of the wrong size fails with a length error rather
// than a field error.
Result<Angle> read_angle(const Json& value) {
  TRY_VOID(exact_length(value, kAngleFields.size(), "struct Angle"));
  return json::read_record_requiring<Angle>(value, "struct Angle", kAngleFields, {"id", "name", "video"});
}

Result<Angles> read_angles(const Json& value) {
  TRY_VOID(exact_length(value, kAnglesFields.size(), "struct Angles"));
  return json::read_record_requiring<Angles>(value, "struct Angles", kAnglesFields, {"angles"});
}

// Keeps only ASCII letters, digits, '-' and '_', so "a/../b" gives "ab". An id with none of these
// gives "", which download_angles still keeps apart by its index prefix.
std::string angle_key(std::string_view id) {
  std::string key;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      key += c;
    }
  }
  return key;
}

// Example: "a:b" becomes "a\:b" for the option parser, then that backslash is itself escaped for
// the graph parser, giving "a\\:b".
std::string escape_filter_path(const fs::path& path) {
  // Two readings: the filter's option parser ends a value at ":" and reads quotes and backslashes, and before it
  // the graph parser ends a filter at "," ";" "[" "]" and reads quotes and backslashes too.
  std::string option;
  for (char c : text::lossy_utf8(path.string())) {
    if (c == '\\' || c == '\'' || c == ':') option += '\\';
    option += c;
  }
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

// The offset is the clip length minus the angle length, and an unknown angle length counts as
// equal. With clip 30 and angle 32 the offset is -2, so the angle is seeked 2 s in. With angle
// 28.5 it is 1.5, so the angle's first frame is cloned for 1.500 s. Within 0.05 s nothing changes.
AngleAlignment align_angle(double clip_seconds, std::optional<double> angle_seconds) {
  constexpr double kTolerance = 0.05;
  double offset = clip_seconds - angle_seconds.value_or(clip_seconds);
  if (offset < -kTolerance) return AngleAlignment{-offset, ""};
  if (offset > kTolerance) return AngleAlignment{std::nullopt, fmt::format("tpad=start_duration={}:start_mode=clone,", three_decimals(offset))};
  return {};
}

// Tile 0 is input 0, the clip, and tile i is angle i-1, in the order split_screen_args adds the
// inputs. Each tile is scaled to fit 960x540, letterboxed in black, given square pixels and 60
// fps, and labelled only when a font was found.
std::string split_screen_graph(const SplitPlan& plan) {
  const std::size_t tiles = plan.angles.size() + 1;
  std::string graph;
  std::string stack;
  for (std::size_t i = 0; i < tiles; ++i) {
    std::string pad = i == 0 ? "" : align_angle(plan.clip_seconds, plan.angle_seconds[i - 1]).pad_prefix;
    std::string label;
    if (plan.font) {
      label = ",drawtext=textfile=" + escape_filter_path(plan.label_files[i]) +
              ":expansion=none:fontfile=" + escape_filter_path(*plan.font) +
              ":fontsize=26:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8:x=18:y=18";
    }
    graph += fmt::format("[{}:v:0]{}scale=960:540:force_original_aspect_ratio=decrease,"
                         "pad=960:540:(ow-iw)/2:(oh-ih)/2:black,setsar=1,fps=60{}[v{}];",
                         i, pad, label, i);
    stack += fmt::format("[v{}]", i);
  }
  // Needs 2 to 4 tiles for kLayouts to hold a layout; render_split_screen supplies at least one
  // angle and at most kMaxAngles.
  return graph + stack + kLayouts[tiles] + ",format=yuv420p[out]";
}

std::vector<std::string> split_screen_args(const SplitPlan& plan) {
  EncoderPath encoder = encoder_path(plan.encoder_kind);
  std::vector<std::string> args = encoder_device_args(encoder);
  args.insert(args.end(), {"-i", plan.clip.string()});
  for (std::size_t i = 0; i < plan.angles.size(); ++i) {
    auto alignment = align_angle(plan.clip_seconds, plan.angle_seconds[i]);
    // Only an angle longer than the clip gets a seek. It sits before that angle's -i, so it
    // applies to that input alone.
    if (alignment.seek) args.insert(args.end(), {"-ss", three_decimals(*alignment.seek)});
    // Read as MP4 whatever the file holds: a downloaded file is never probed as a playlist that reads others.
    args.insert(args.end(), {"-f", "mp4", "-i", plan.angles[i].path.string()});
  }
  std::string graph = split_screen_graph(plan);
  // VA-API takes its frames on the card: the picture goes up at the end of the graph.
  if (encoder.ffmpeg_encoder == "h264_vaapi" && graph.ends_with(",format=yuv420p[out]")) {
    graph.replace(graph.size() - std::string_view("format=yuv420p[out]").size(), std::string_view::npos,
                  encoder_format_filter(encoder) + "[out]");
  }
  // "0:a?" takes every audio track of the clip and accepts none; otherwise only its second audio
  // track is kept. Angle audio is never mapped, and -t cuts the output to the clip's length
  // however long an angle runs.
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-map",
                           plan.keep_all_audio ? "0:a?" : "0:a:1", "-t", three_decimals(plan.clip_seconds)});
  auto video = reencode_video_args(encoder);
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f", "mp4",
                           plan.output.string()});
  return args;
}

// k is the attempt number: 1 gives "X (split-screen).mp4", 2 gives "X (split-screen 2).mp4".
std::string split_screen_file_name(std::string_view clip_name, int k) {
  if (k <= 1) return fmt::format("{} (split-screen).mp4", clip_name);
  return fmt::format("{} (split-screen {}).mp4", clip_name, k);
}

std::optional<fs::path> label_font() {
  // Worked out once per process. It uses fc-match's answer, given within 10 s, if that names an
  // existing file; else a fixed DejaVu path; else none, which leaves the tiles unlabelled.
  static const std::optional<fs::path> font = []() -> std::optional<fs::path> {
    auto matched = proc::run({.program = "fc-match", .args = {"-f", "%{file}", "sans-serif:bold"}}, 10s);
    if (matched && matched->status.success() && !matched->out.empty() && exists_at(matched->out)) {
      return fs::path(matched->out);
    }
    fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    if (exists_at(dejavu)) return dejavu;
    return std::nullopt;
  }();
  return font;
}

Result<fs::path> render_split_screen(const fs::path& clip, const std::vector<AngleFile>& angles,
                                     const std::string& encoder_kind, bool keep_all_audio, const fs::path& work) {
  SplitPlan plan;
  plan.clip = clip;
  plan.angles.assign(angles.begin(), angles.begin() + static_cast<std::ptrdiff_t>(std::min(angles.size(), kMaxAngles)));
  if (plan.angles.empty()) return fail("No angle to put beside your clip");
  auto duration = mp4_duration(clip);
  if (!duration || *duration <= 0) return fail("Couldn't read your clip's length");
  plan.clip_seconds = *duration;
  // An angle whose length can't be read keeps none, and align_angle then leaves it unshifted.
  for (const auto& angle : plan.angles) plan.angle_seconds.push_back(mp4_duration(angle.path));
  plan.font = label_font();
  plan.keep_all_audio = keep_all_audio;
  plan.encoder_kind = encoder_kind;
  plan.output = temporary_output(clip);

  std::vector<std::string> labels = {"You"};
  for (const auto& angle : plan.angles) labels.push_back(angle.name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Read by drawtext word for word (expansion off): a name is never a format or an option.
    fs::path label = work / fmt::format("label-{}.txt", i);
    TRY_VOID(files::write_file_atomic(label, labels[i]));
    plan.label_files.push_back(label);
  }

  proc::SpawnRequest request = ffmpeg_command();
  auto args = split_screen_args(plan);
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto run = proc::run(request, kRenderLimit);
  std::error_code ec;
  // The label files are removed whatever the run did.
  for (const auto& label : plan.label_files) fs::remove(label, ec);
  // A run that could not be carried out returns its own error. A timeout, a failed exit or a
  // missing output is logged with the last three lines of FFmpeg's error output and reported with
  // one message.
  if (!run && run.error() != "timed out") {
    fs::remove(plan.output, ec);
    return fail(run.error());
  }
  if (!run || !run->status.success() || !exists_at(plan.output)) {
    fs::remove(plan.output, ec);
    log_fmt("[clip] ffmpeg could not make a split-screen of {}: {}", clip.string(),
            run ? text::tail_lines(run->err, 3) : run.error());
    return fail("Couldn't make the split-screen video");
  }
  std::string name = clip_name(clip).value_or(clip.stem().string());
  // The finished file is renamed into the clip's folder under the name split_screen_file_name
  // gives, trying k from 1 on.
  auto placed = files::move_to_new_name(plan.output, folder_of(clip),
                                        [&](int k) { return split_screen_file_name(name, k); });
  if (!placed) {
    fs::remove(plan.output, ec);
    return placed;
  }
  (void)make_thumbnail(*placed);
  return placed;
}

Result<fs::path> angles_folder() { return TRY(folders::local_data()) / "Zembra! angles"; }

Result<std::string> split_screen_clip_command(App app, const fs::path& path, std::optional<bool> mic) {
  BusyJob job;
  fs::path clip = TRY(clip_in_library(app, path, ClipPresence::MustExist));
  auto tag = app.state.clips.with_locked([&](const ClipStore& store) { return clip_squad_tag(store, clip); });
  if (!tag) return fail("This clip isn't part of a squad moment");
  // The service's id, stored with the clip: percent-encoded below it stays one segment, but an empty one, "." or
  // ".." would still be read as steps of the path (".." reaches "/api/angles").
  if (const auto& id = tag->moment; id.empty() || id == "." || id == "..") return fail("Bad moment id");
  std::string token = TRY(require_token(app));

  auto angles = [&]() -> Result<Angles> {
    // The id is the service's: encoded, it stays one segment of the path.
    Json reply = TRY(api_get_json(token, "/api/moments/" + text::percent_encode(tag->moment) + "/angles"));
    return read_angles(reply);
  }();
  if (!angles) return fail(map_api_error(app, std::move(angles).error(), token));
  if (angles->angles.empty()) {
    return fail("No one in your squad shared their angle of this moment yet. Ask them to press Share link on it.");
  }

  JobFolder work = TRY(JobFolder::create());
  auto files = TRY(download_angles(angles->angles, work.path()));
  std::string encoder = resolve_encoder(app);
  // Only an explicit mic = false on a clip with its own mic track narrows the audio to track 1;
  // otherwise every track is kept.
  bool keep_all_audio = mic.value_or(true) || !has_separate_mic_track(clip);
  // The output is written beside the clip, not in work, so it outlives the job folder, whose
  // destructor removes the downloads and labels on every return.
  fs::path result = TRY(render_split_screen(clip, files, encoder, keep_all_audio, work.path()));

  // The shared store takes the result's game and squad tag in one step, so no other change is lost.
  auto made = app.state.clips.with_locked([&](ClipStore& store) {
    set_clip_game(store, result, clip_game(store, clip));
    set_clip_squad_tag(store, result, clip_squad_tag(store, clip));
    return build_clip(result, store);
  });
  // The count includes the clip's own tile, so two angles log 3.
  log_fmt("[clip] split-screen {} -> {} ({} angles)", clip.string(), result.string(), files.size() + 1);
  if (!made) return fail("split-screen clip vanished");
  return serialize_clip(*made);
}

}  // namespace zembra
