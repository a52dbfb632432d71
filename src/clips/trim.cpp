#include "clips/trim.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "clips/clip_metadata.h"
#include "clips/mic_track.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/text.h"
#include "core/busy_jobs.h"
#include "core/log.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kShortestTrimSeconds = 0.5;
// Far longer than a re-encode of the longest clip takes; an FFmpeg still running after this is stuck.
constexpr auto kTrimLimit = 1h;

fs::path folder_of(const fs::path& clip) { return clip.has_parent_path() ? clip.parent_path() : fs::path("."); }

// In the clip's folder, so the finished file is renamed into place without a copy; a name of its own per trim, so
// trims running at the same time never write into each other.
fs::path temporary_output(const fs::path& clip) {
  static std::atomic<unsigned> counter{0};
  return folder_of(clip) / fmt::format(".trim-{}-{}.part", ::getpid(), counter++);
}

using ProgressFn = std::function<void(double done, double total)>;

Result<void> run_trim(const TrimPlan& plan, const std::optional<fs::path>& thumbnail, const ProgressFn& on_progress) {
  proc::SpawnRequest request = ffmpeg_command();
  // FFmpeg reports how far it is on its standard output; the front end shows it as the share done.
  auto progress_args = FfmpegProgress::args();
  request.args.insert(request.args.end(), progress_args.begin(), progress_args.end());
  auto args = trim_ffmpeg_args(plan);
  request.args.insert(request.args.end(), args.begin(), args.end());
  if (thumbnail) {
    auto more = trim_thumbnail_args(*thumbnail);
    request.args.insert(request.args.end(), more.begin(), more.end());
  }
  FfmpegProgress progress;
  const double total = plan.end - plan.start;
  auto run = proc::run(request, kTrimLimit, [&](std::string_view piece) {
    if (auto done = progress.feed(piece); done && on_progress) on_progress(std::min(*done, total), total);
  });
  if (!run && run.error() != "timed out") return fail(run.error());
  std::error_code ec;
  if (run && run->status.success() && fs::exists(plan.output, ec)) return {};
  fs::remove(plan.output, ec);
  log_fmt("[clip] ffmpeg could not trim {} with {}: {}", plan.clip.string(), plan.encoder.ffmpeg_encoder,
          run ? text::tail_lines(run->err, 3) : run.error());
  return fail("Could not trim the clip");
}

// A hardware encoder that passed its probe can still fail on a real clip (a driver, a size it refuses); the
// trim is then made with x264 rather than not at all.
Result<void> run_trim_with_fallback(TrimPlan plan, const std::optional<fs::path>& thumbnail,
                                    const ProgressFn& on_progress) {
  auto made = run_trim(plan, thumbnail, on_progress);
  if (made || plan.encoder.kind == "x264") return made;
  log_fmt("[clip] the {} encoder failed; trimming again with x264", plan.encoder.kind);
  plan.encoder = encoder_path("x264");
  return run_trim(plan, thumbnail, on_progress);
}

bool has_bytes(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return !ec && size > 0;
}

void carry_metadata(App app, const fs::path& clip, const fs::path& result) {
  app.state.clips.with_locked([&](ClipStore& store) {
    if (is_clip_favorite(store, clip)) set_clip_favorite(store, result, true);
    set_clip_game(store, result, clip_game(store, clip));
    set_clip_squad_tag(store, result, clip_squad_tag(store, clip));
  });
}

// The finished file takes the clip's place in one rename; when that fails the clip is left exactly as it was.
Result<void> replace_clip(const fs::path& part, const fs::path& clip) {
  if (::rename(part.c_str(), clip.c_str()) == 0) return {};
  std::string error = files::os_error(errno);
  std::error_code ec;
  fs::remove(part, ec);
  return fail(error);
}

// A finished temporary file, removed unless it was placed.
struct PartFile {
  Result<fs::path> path;
  explicit PartFile(Result<fs::path> made) : path(std::move(made)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    std::error_code ec;
    if (path) fs::remove(*path, ec);
  }
  bool place_at(const fs::path& target) {
    if (!path || ::rename(path->c_str(), target.c_str()) != 0) return false;
    path = fail("placed");
    return true;
  }
};

}  // namespace

std::vector<std::string> reencode_video_args(const EncoderPath& path) {
  const std::string& encoder = path.ffmpeg_encoder;
  if (encoder == "h264_nvenc") return {"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "19", "-b:v", "0"};
  // VA-API at AMF's constant QP; its frames go up to the card at the end of the filters.
  if (encoder == "h264_vaapi") return {"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "18"};
  if (encoder == "h264_qsv") return {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "20"};
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"};
}

std::vector<std::string> trim_ffmpeg_args(const TrimPlan& plan) {
  std::vector<std::string> args = encoder_device_args(plan.encoder);
  args.insert(args.end(), {
      "-ss", fmt::format("{:.3f}", plan.start), "-i", plan.clip.string(),
      "-t", fmt::format("{:.3f}", plan.end - plan.start),
      "-map", "0:v:0", "-map", plan.keep_all_audio ? "0:a?" : "0:a:1",
  });
  // Every frame keeps its own time (in the clip's own time base): the recorder stamps each grab, so a clip's
  // frame rate varies, and fitted to a rate FFmpeg guesses from it the re-encode would drop or repeat frames.
  args.insert(args.end(), {"-fps_mode:v", "vfr", "-enc_time_base:v", "-1"});
  auto video = reencode_video_args(plan.encoder);
  args.insert(args.end(), video.begin(), video.end());
  // Frames for VA-API are uploaded by the filter; a pixel format after it would turn them back.
  if (plan.encoder.ffmpeg_encoder == "h264_vaapi") args.insert(args.end(), {"-vf", encoder_format_filter(plan.encoder)});
  else args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  // The output is named explicitly as MP4: the temporary name's extension says nothing to FFmpeg.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f",
                           "mp4", plan.output.string()});
  return args;
}

std::vector<std::string> trim_thumbnail_args(const fs::path& part) {
  // The trim's frames count from 0. The picture is picked by filters, and the second one ends the thumbnail's
  // branch after it: chosen with an output "-ss" instead, every later frame still went through that branch and the
  // run took about twice the processor time.
  std::vector<std::string> args = {"-map", "0:v:0"};
  auto output = thumbnail_output_args(part, "trim=start=1,trim=end_frame=1,");
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

std::string trimmed_file_name(std::string_view clip_name, int k) {
  if (k <= 1) return fmt::format("{} (trimmed).mp4", clip_name);
  return fmt::format("{} (trimmed {}).mp4", clip_name, k);
}

Result<Clip> trim_clip(App app, const TrimRequest& request) {
  BusyJob job;
  const fs::path& clip = request.clip;
  // Checked before anything runs: nothing shorter is worth an encoder probe or a re-encode.
  if (!(request.end - request.start >= kShortestTrimSeconds)) {
    return fail("The trimmed clip must be at least half a second long");
  }
  TrimPlan plan{
      .clip = clip,
      .start = request.start,
      .end = request.end,
      .keep_all_audio = request.mic || !has_separate_mic_track(clip),
      .encoder = encoder_path(resolve_encoder(app)),
      .output = temporary_output(clip),
  };
  // A result shorter than a second has no picture one second in.
  PartFile thumb{request.end - request.start > 1.0 ? new_thumbnail_part(thumbnail_path(clip).parent_path())
                                                   : fail("too short for a thumbnail")};
  std::optional<fs::path> thumb_part;
  if (thumb.path) thumb_part = *thumb.path;
  TRY_VOID(run_trim_with_fallback(plan, thumb_part, request.on_progress));
  if (thumb.path && !has_bytes(*thumb.path)) {
    std::error_code ec;
    fs::remove(*thumb.path, ec);
    thumb.path = fail("no thumbnail");
  }

  fs::path result = clip;
  if (request.replace) {
    TRY_VOID(replace_clip(plan.output, clip));
  } else {
    std::string name = clip_name(clip).value_or("");
    result = TRY(files::move_to_new_name(plan.output, folder_of(clip),
                                         [&](int k) { return trimmed_file_name(name, k); }));
    carry_metadata(app, clip, result);
  }
  // Whatever lay at the thumbnail's path (the clip's own, or one a file of this name left) is not this picture.
  if (!thumb.place_at(thumbnail_path(result))) {
    std::error_code ec;
    fs::remove(thumbnail_path(result), ec);
    (void)make_thumbnail(result);
  }
  log_fmt("[clip] trimmed {} -> {} ({:.2f}-{:.2f}s)", clip.string(), result.string(), request.start, request.end);

  auto made = app.state.clips.with_locked([&](const ClipStore& store) { return build_clip(result, store); });
  if (!made) return fail("trimmed clip vanished");
  return std::move(*made);
}

}  // namespace zembra
