// What a split-screen costs: `render_split_screen` of four tiles (the clip and three angles) at 1920x1080 for
// 30 s, against the bare FFmpeg command with the same filter graph, on the same files, in one run. See README.md.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "clips/mp4.h"
#include "clips/split_screen.h"
#include "clips/thumbnail.h"
#include "common/spawn.h"
#include "measure.h"

namespace fs = std::filesystem;
using namespace zembra;
using bench::Clock;

namespace {

// Length of every generated video, and the duration assumed when the clip's own cannot be read.
constexpr int kSeconds = 30;

// Any failure to run or a non-zero exit ends the whole bench with status 1, printing FFmpeg's
// stderr or the run error.
void run_or_die(proc::SpawnRequest request) {
  auto out = proc::run(std::move(request), std::chrono::minutes(30));
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// A moving picture with a tone, at the given size, 30 fps.
void make_video(const fs::path& path, const std::string& size, const std::string& source) {
  // "d=" bounds both lavfi sources, "-g 30" puts a keyframe every second at 30 fps, and
  // "+faststart" puts the index at the front of the file.
  std::string d = std::to_string(kSeconds);
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(),
                      {"-f", "lavfi", "-i", source + "=s=" + size + ":r=30:d=" + d, "-f", "lavfi", "-i",
                       "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart", "-f", "mp4", path.string()});
  run_or_die(std::move(request));
}

// The error_code overloads keep an absent result or thumbnail from throwing.
void remove_result(const fs::path& result) {
  std::error_code ec;
  fs::remove(result, ec);
  fs::remove(thumbnail_path(result), ec);
}

double time_render(const fs::path& clip, const std::vector<AngleFile>& angles, const fs::path& work) {
  auto start = Clock::now();
  // The timed span covers the whole call, and only the output is deleted afterwards, so the next
  // run writes it afresh.
  auto made = render_split_screen(clip, angles, "x264", true, work);
  double s = bench::seconds_since(start);
  if (!made) {
    std::fprintf(stderr, "render_split_screen failed: %s\n", made.error().c_str());
    std::exit(1);
  }
  remove_result(*made);
  return s;
}

// Builds the plan by hand and runs FFmpeg directly; probing durations and writing label files
// happen before the clock starts, so only the encode is timed.
double time_bare(const fs::path& clip, const std::vector<AngleFile>& angles, const fs::path& work) {
  SplitPlan plan;
  plan.clip = clip;
  plan.clip_seconds = mp4_duration(clip).value_or(kSeconds);
  plan.angles = angles;
  for (const auto& angle : angles) plan.angle_seconds.push_back(mp4_duration(angle.path));
  // One label more than there are angles: index 0 is "You" for the clip, then each angle's name,
  // so three angles give bare-0.txt to bare-3.txt.
  for (std::size_t i = 0; i <= angles.size(); ++i) {
    fs::path label = work / fmt::format("bare-{}.txt", i);
    std::FILE* f = std::fopen(label.c_str(), "w");
    std::fputs(i == 0 ? "You" : angles[i - 1].name.c_str(), f);
    std::fclose(f);
    plan.label_files.push_back(label);
  }
  plan.font = label_font();
  plan.encoder_kind = "x264";
  // The output goes beside the clip, not in the work folder, and is removed once timed.
  plan.output = clip.parent_path() / ".bare.part";
  proc::SpawnRequest request = ffmpeg_command();
  auto args = split_screen_args(plan);
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto start = Clock::now();
  run_or_die(std::move(request));
  double s = bench::seconds_since(start);
  remove_result(plan.output);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  // Every argument is checked as a possible "--runs"; anything else is ignored, and the count is
  // at least 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("zembra-split-bench-{}", ::getpid());
  fs::create_directories(dir / "clips");
  fs::create_directories(dir / "work");
  fs::path clip = dir / "clips" / "Match.mp4";
  std::printf("making a %d s 1080p30 clip and three 720p angles...\n", kSeconds);
  make_video(clip, "1920x1080", "testsrc2");
  std::vector<AngleFile> angles;
  for (int i = 1; i <= 3; ++i) {
    fs::path angle = dir / fmt::format("angle-{}.mp4", i);
    // Angles 1 and 3 use testsrc and angle 2 uses testsrc2.
    make_video(angle, "1280x720", i % 2 ? "testsrc" : "testsrc2");
    angles.push_back(AngleFile{angle, fmt::format("Player {}", i)});
  }

  std::vector<double> renders, bares;
  for (int i = 0; i < runs; ++i) {
    // The two take turns going first, so neither always meets a cold page cache or a busier machine.
    if (i % 2 == 0) {
      renders.push_back(time_render(clip, angles, dir / "work"));
      bares.push_back(time_bare(clip, angles, dir / "work"));
    } else {
      bares.push_back(time_bare(clip, angles, dir / "work"));
      renders.push_back(time_render(clip, angles, dir / "work"));
    }
    std::printf("run %d: render_split_screen %.2f s, bare ffmpeg %.2f s\n", i + 1, renders.back(), bares.back());
  }
  // E.g. medians of 11.0 s and 10.0 s give 1.100, exactly at the goal.
  double render = bench::median(renders), bare = bench::median(bares);
  // The load average is read once, after all runs, so it shows the load those runs left.
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("4 tiles, 1920x1080, %d s (x264), median of %d: render_split_screen %.2f s, bare ffmpeg %.2f s, "
              "ratio %.3f (goal <= 1.1); load average %.1f\n",
              kSeconds, runs, render, bare, render / bare, load[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
