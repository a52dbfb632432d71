// What a trim costs: `trim_clip` of 10 s out of a 60 s 1080p30 clip against the bare FFmpeg command the trim runs,
// on the same clip, in one run. See README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "clips/thumbnail.h"
#include "clips/trim.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "fakes/desktop_fake.h"
#include "fakes/recorder_encoding.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClipSeconds = 60;
constexpr double kStart = 20.0;
// The trim keeps 20 s to 30 s, 10 s of the 60 s clip.
constexpr double kEnd = 30.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count the upper middle is taken: of 4 values, the one at index 2; no values give
  // 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

void run_or_die(proc::SpawnRequest request) {
  // Any spawn error, timeout past 20 minutes or failing exit ends the whole run, with FFmpeg's
  // error output when it ran.
  auto out = proc::run(std::move(request), std::chrono::minutes(20));
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// A minute of a moving 1080p30 picture with the three sound tracks of a clip saved with the microphone on its own
// track, encoded as the recorder encodes it.
void make_clip(const fs::path& clip) {
  std::string d = std::to_string(kClipSeconds);
  // One 440 Hz source is split into three stereo tracks, mapped after the video as the clip's
  // sound tracks.
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(),
                      {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + d, "-f", "lavfi", "-i",
                       "sine=f=440:sample_rate=48000:d=" + d, "-filter_complex",
                       "[1:a]aformat=channel_layouts=stereo,asplit=3[a][b][c]", "-map", "0:v", "-map", "[a]", "-map",
                       "[b]", "-map", "[c]"});
  auto encoding = testing::recorder_encoding_args(1920, 1080, "medium");
  request.args.insert(request.args.end(), encoding.begin(), encoding.end());
  request.args.insert(request.args.end(), {"-movflags", "+faststart", "-f", "mp4", clip.string()});
  run_or_die(std::move(request));
}

void remove_result(const fs::path& result) {
  std::error_code ec;
  fs::remove(result, ec);
  // Removing the result's thumbnail as well keeps each run's leftovers from piling up beside the
  // clip; missing files are ignored.
  fs::remove(thumbnail_path(result), ec);
}

double time_trim(App app, const fs::path& clip) {
  auto start = Clock::now();
  // Every run trims the same clip, so its result is removed after the timing.
  auto trimmed = trim_clip(app, {.clip = clip, .start = kStart, .end = kEnd, .replace = false});
  // The time is taken before the result is checked, so a failure costs nothing but its exit.
  double ms = ms_since(start);
  if (!trimmed) {
    std::fprintf(stderr, "trim_clip failed: %s\n", trimmed.error().c_str());
    std::exit(1);
  }
  remove_result(trimmed->path);
  return ms;
}

double load_average() {
  // Only the one-minute load average is read.
  double load[1] = {0};
  ::getloadavg(load, 1);
  return load[0];
}

// The bare FFmpeg command of a trim, from its start to its end; with `thumbnail`, the command with the thumbnail
// output trim_clip adds to it.
double time_bare(const fs::path& clip, bool thumbnail) {
  // keep_all_audio matches the three sound tracks of the clip, and the x264 encoder matches the
  // settings trim_clip runs with.
  TrimPlan plan{.clip = clip, .start = kStart, .end = kEnd, .keep_all_audio = true, .encoder = encoder_path("x264"),
                .output = clip.parent_path() / ".bare.part"};
  proc::SpawnRequest request = ffmpeg_command();
  auto args = trim_ffmpeg_args(plan);
  request.args.insert(request.args.end(), args.begin(), args.end());
  // The thumbnail path is removed after each run, whether or not it was made.
  fs::path thumb = clip.parent_path() / ".bare-thumb.part";
  if (thumbnail) {
    auto more = trim_thumbnail_args(thumb);
    request.args.insert(request.args.end(), more.begin(), more.end());
  }
  // Only the FFmpeg run is timed, not the building of its arguments.
  auto start = Clock::now();
  run_or_die(std::move(request));
  double ms = ms_since(start);
  remove_result(plan.output);
  std::error_code ec;
  fs::remove(thumb, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("zembra-trim-bench-{}", ::getpid());
  fs::create_directories(dir / "clips");
  fs::path clip = dir / "clips" / "Match.mp4";
  std::printf("making a %d s 1080p30 clip...\n", kClipSeconds);
  make_clip(clip);

  AppState state;
  state.data_dir = dir / "roaming";
  fs::create_directories(state.data_dir);
  Settings settings = default_settings();
  // Settings point the output at the clip's own folder, so trim_clip writes its result beside the
  // clip.
  settings.output_dir = dir / "clips";
  settings.encoder = "x264";
  state.settings.set(settings);
  testing::FakeDesktop desktop;
  App app{state, desktop};

  const double load_before = load_average();
  std::vector<double> trims, bares, with_thumbs, ratios;
  for (int i = 0; i < runs; ++i) {
    // They take turns going first, so none always meets a cold page cache or a busier machine.
    std::function<void()> order[] = {[&] { trims.push_back(time_trim(app, clip)); },
                                     [&] { bares.push_back(time_bare(clip, false)); },
                                     [&] { with_thumbs.push_back(time_bare(clip, true)); }};
    // The order turns each run: run 1 trim, bare, bare with thumbnail; run 2 bare, bare with
    // thumbnail, trim; run 3 bare with thumbnail, trim, bare.
    for (int k = 0; k < 3; ++k) order[(i + k) % 3]();
    // Each ratio uses the same run's two figures, so a machine that slows between runs touches
    // both.
    ratios.push_back(trims.back() / bares.back());
    std::printf("run %d: trim_clip %.0f ms, bare ffmpeg %.0f ms (ratio %.3f), bare ffmpeg with the thumbnail output "
                "%.0f ms\n",
                i + 1, trims.back(), bares.back(), ratios.back(), with_thumbs.back());
  }
  // The three medians are taken apart, so the ratio of the medians may differ from the median of
  // the ratios.
  double trim = median(trims), bare = median(bares), with_thumb = median(with_thumbs);
  std::printf("10 s trim of a 60 s 1080p30 clip (x264), median of %d, load average %.1f at the start and %.1f at the "
              "end:\n  trim_clip %.0f ms, bare ffmpeg (floor) %.0f ms, ratio of the medians %.3f [goal <= 1.1: %s]; "
              "ratio run by run %.3f to %.3f (median %.3f)\n",
              runs, load_before, load_average(), trim, bare, trim / bare, trim / bare <= 1.1 ? "met" : "NOT met",
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(ratios));
  // For example trim 1100 ms, bare 1000 ms and bare with the thumbnail 1050 ms give 100 ms beyond
  // the bare command, 50 ms of it the thumbnail and 50 ms the rest.
  std::printf("  beyond the bare command (medians): %.0f ms; the thumbnail output in the same run %.0f ms of it "
              "(bare ffmpeg with it %.0f ms); the rest (the app's own work: metadata, rename, the clip's "
              "description) %.0f ms\n",
              trim - bare, with_thumb - bare, with_thumb, trim - with_thumb);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
