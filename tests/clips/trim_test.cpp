/*
 * Tests trimming a clip from its build of FFmpeg arguments up to the finished file. The first test
 * checks the pure helpers: the per-encoder video arguments, the whole argument list
 * `trim_ffmpeg_args` builds from a `TrimPlan`, and the name a trimmed copy gets. The rest call
 * `trim_clip` on generated clips in a `Trims` library and check the outcome. That covers the
 * result's path, length, audio tracks, metadata and thumbnail, the FFmpeg runs seen on the PATH,
 * the busy-job count, and any `.part` files left behind.
 */
#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <thread>

#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/thumbnail.h"
#include "clips/trim.h"
#include "core/busy_jobs.h"

namespace zembra::testing {
namespace {

// Library fixture with one helper for spotting unfinished output files.
struct Trims : LibraryApp {
  // Lists the `.part` files directly inside `folder`, without recursing, so each test checks
  // `.thumbs` on its own.
  std::vector<fs::path> leftovers(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".part") found.push_back(entry.path());
    }
    return found;
  }
};

TEST(Trim, encoder_kinds_and_the_ffmpeg_arguments) {
  using Args = std::vector<std::string>;
  // The `amd` and `intel_vaapi` paths both use `h264_vaapi` with different kinds and render nodes,
  // and get the same video arguments below.
  const EncoderPath amd{"amf", "h264_vaapi", "/dev/dri/renderD129"};
  const EncoderPath quick_sync{"qsv", "h264_qsv", "/dev/dri/renderD128"};
  const EncoderPath intel_vaapi{"qsv", "h264_vaapi", "/dev/dri/renderD128"};
  EXPECT_EQ(reencode_video_args(encoder_path("nvenc")),
            (Args{"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "19", "-b:v", "0"}));
  EXPECT_EQ(reencode_video_args(amd), (Args{"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "18"}));
  EXPECT_EQ(reencode_video_args(intel_vaapi), (Args{"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "18"}));
  EXPECT_EQ(reencode_video_args(quick_sync), (Args{"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "20"}));
  // Any kind that is not recognised exactly falls back to libx264, including an empty string,
  // `auto` and an upper-case `NVENC`.
  for (const char* kind : {"x264", "auto", "", "NVENC"}) {
    EXPECT_EQ(reencode_video_args(encoder_path(kind)), (Args{"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"}))
        << kind;
  }

  // A range of exactly 0.5 s is built without complaint, with the start and length printed to
  // three decimals. With `keep_all_audio` false only the second audio stream, `0:a:1`, is mapped.
  TrimPlan plan{.clip = "/c/Match.mp4", .start = 10, .end = 10.5, .keep_all_audio = false, .encoder = encoder_path("x264"),
                .output = "/c/.trim-1-0.part"};
  EXPECT_EQ(trim_ffmpeg_args(plan),
            (Args{"-ss", "10.000", "-i", "/c/Match.mp4", "-t", "0.500", "-map", "0:v:0", "-map", "0:a:1",
                  "-fps_mode:v", "vfr", "-enc_time_base:v", "-1", "-c:v",
                  "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k",
                  "-movflags", "+faststart", "-f", "mp4", "/c/.trim-1-0.part"}));
  plan.keep_all_audio = true;
  // A negative start is passed through unclamped. The length is end minus start: 2.5 - (-1.23456)
  // = 3.73456, printed as "3.735" at index 5, and keeping all audio maps the optional `0:a?`.
  plan.start = -1.23456;
  plan.end = 2.5;
  auto args = trim_ffmpeg_args(plan);
  EXPECT_EQ(args[1], "-1.235");
  EXPECT_EQ(args[5], "3.735");
  EXPECT_EQ(args[9], "0:a?");

  // VA-API on the AMD card: the device before the input, the frames uploaded to it instead of a pixel format.
  plan.encoder = amd;
  // For VA-API, device setup comes before `-ss`, and the `-vf` upload filter takes the place of
  // `-pix_fmt yuv420p`.
  EXPECT_EQ(trim_ffmpeg_args(plan),
            (Args{"-init_hw_device", "vaapi=va:/dev/dri/renderD129", "-filter_hw_device", "va", "-ss", "-1.235", "-i",
                  "/c/Match.mp4", "-t", "3.735", "-map", "0:v:0", "-map", "0:a?", "-fps_mode:v", "vfr",
                  "-enc_time_base:v", "-1", "-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", "18", "-vf",
                  "format=nv12,hwupload", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f", "mp4",
                  "/c/.trim-1-0.part"}));
  // Quick Sync names its render node with `-qsv_device` ahead of the seek.
  plan.encoder = quick_sync;
  args = trim_ffmpeg_args(plan);
  EXPECT_EQ((Args{args.begin(), args.begin() + 4}), (Args{"-qsv_device", "/dev/dri/renderD128", "-ss", "-1.235"}));

  // The first copy carries no number and later ones add theirs, with the stem kept as given,
  // quotes and percent sign included.
  EXPECT_EQ(trimmed_file_name("Match", 1), "Match (trimmed).mp4");
  EXPECT_EQ(trimmed_file_name("Match", 2), "Match (trimmed 2).mp4");
  EXPECT_EQ(trimmed_file_name("50% \"x\"", 12), "50% \"x\" (trimmed 12).mp4");
}

TEST(Trim, a_range_under_half_a_second_is_refused_before_ffmpeg_runs) {
  Trims t;
  make_tracks_clip(t.clips / "Match.mp4", 3, 1.0);
  FfmpegOnPath ffmpeg(t.dir / "bin", FfmpegOnPath::Kind::Logging);
  const int busy = busy_jobs().load();
  // Each of these is refused: 10.0–10.4 is 0.4 s long, 3.0–1.0 runs backwards, and a NaN end never
  // compares as long enough.
  for (auto [start, end] : {std::pair{10.0, 10.4}, {3.0, 1.0}, {0.0, std::nan("")}}) {
    auto refused = trim_clip(t.app, {.clip = t.clips / "Match.mp4", .start = start, .end = end, .mic = false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The trimmed clip must be at least half a second long");
    // A refusal must not leave a busy job counted.
    EXPECT_EQ(busy_jobs().load(), busy);
  }
  // The check happens before any FFmpeg process starts or any `.part` file is created.
  EXPECT_TRUE(ffmpeg.runs().empty());
  EXPECT_TRUE(t.leftovers(t.clips).empty());
}

TEST(Trim, a_new_clip_takes_the_next_free_name_and_the_clips_metadata) {
  Trims t;
  fs::path clip = t.clips / "Match.mp4";
  make_tracks_clip(clip, 1, 4.0);
  // The first two names are taken, so the result must be "Match (trimmed 3)", and the taken files
  // keep their content.
  ASSERT_TRUE(files::write_file_atomic(t.clips / "Match (trimmed).mp4", "taken"));
  ASSERT_TRUE(files::write_file_atomic(t.clips / "Match (trimmed 2).mp4", "taken"));
  t.state.clips.with_locked([&](ClipStore& s) {
    set_clip_favorite(s, clip, true);
    set_clip_game(s, clip, "Valorant");
    set_clip_squad_tag(s, clip, SquadTag{"m-1", "Ann"});
  });
  LogWatch log;
  const int busy = busy_jobs().load();

  // The expected 2.5 s is the range 3.5 - 1.0.
  auto trimmed = trim_clip(t.app, {.clip = clip, .start = 1.0, .end = 3.5});
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(busy_jobs().load(), busy);
  fs::path made = t.clips / "Match (trimmed 3).mp4";
  EXPECT_EQ(trimmed->path, made);
  EXPECT_EQ(trimmed->name, "Match (trimmed 3)");
  EXPECT_NEAR(trimmed->duration, 2.5, 0.1);
  EXPECT_NEAR(probed_duration(made), 2.5, 0.1);
  EXPECT_TRUE(trimmed->favorite);
  EXPECT_EQ(trimmed->game, "Valorant");
  EXPECT_EQ(trimmed->moment, "m-1");
  EXPECT_EQ(trimmed->squad_from, "Ann");
  EXPECT_EQ(trimmed->thumb, thumbnail_path(made));
  EXPECT_TRUE(fs::exists(thumbnail_path(made)));
  // The metadata reached the files, and the clip keeps its own.
  ClipStore reloaded = load_clip_store(t.state.data_dir);
  // Both the source and the new clip are favourites after reloading, so copying metadata does not
  // move it off the source.
  EXPECT_TRUE(is_clip_favorite(reloaded, made));
  EXPECT_TRUE(is_clip_favorite(reloaded, clip));
  EXPECT_EQ(clip_game(reloaded, made), "Valorant");
  EXPECT_EQ(clip_squad_tag(reloaded, made), (SquadTag{"m-1", "Ann"}));
  // The logged range is printed with two decimals.
  EXPECT_NE(log.text().find("[clip] trimmed " + clip.string() + " -> " + made.string() + " (1.00-3.50s)"),
            std::string::npos);
  EXPECT_EQ(read_text(t.clips / "Match (trimmed 2).mp4"), "taken");
  EXPECT_TRUE(t.leftovers(t.clips).empty());
  EXPECT_TRUE(t.leftovers(t.clips / ".thumbs").empty());
}

TEST(Trim, the_microphone_is_left_out_only_when_asked_and_only_from_a_clip_with_its_own_track) {
  Trims t;
  make_tracks_clip(t.clips / "three.mp4", 3, 2.0);
  make_tracks_clip(t.clips / "two.mp4", 2, 2.0);
  struct Case {
    const char* clip;
    bool mic;
    int streams;
  };
  // Only a three-track clip without the mic keeps a single track. Asking for the mic keeps all
  // three, and a two-track clip keeps both tracks either way.
  for (const Case& c : {Case{"three.mp4", false, 1}, Case{"three.mp4", true, 3}, Case{"two.mp4", false, 2}}) {
    SCOPED_TRACE(std::string(c.clip) + (c.mic ? " with mic" : " without mic"));
    auto trimmed = trim_clip(t.app, {.clip = t.clips / c.clip, .start = 0.5, .end = 1.5, .mic = c.mic});
    ASSERT_TRUE(trimmed) << trimmed.error();
    EXPECT_EQ(audio_stream_count(trimmed->path), c.streams);
    // The first sound of the result is the game's when the microphone is left out, else everything.
    auto level = mean_volume(trimmed->path, 0);
    ASSERT_TRUE(level);
    // When one stream is left it should sound like track 1 of the source; otherwise stream 0
    // should sound like track 0.
    EXPECT_NEAR(*level, track_level(c.streams == 1 ? 1 : 0), 3.0);
  }
}

TEST(Trim, replacing_keeps_the_path_and_metadata_and_makes_a_new_thumbnail) {
  Trims t;
  fs::path clip = t.clips / "Game" / "Match.mp4";
  make_tracks_clip(clip, 3, 4.0);
  t.state.clips.with_locked([&](ClipStore& s) {
    set_clip_favorite(s, clip, true);
    set_clip_game(s, clip, "Doom");
  });
  ASSERT_TRUE(make_thumbnail(clip));
  std::string old_thumb = read_text(thumbnail_path(clip));

  // With `replace` the trimmed result takes the source's path and name, so the metadata stored for
  // that path still applies.
  auto trimmed = trim_clip(t.app, {.clip = clip, .start = 2.0, .end = 3.5, .replace = true});
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(trimmed->path, clip);
  EXPECT_EQ(trimmed->name, "Match");
  EXPECT_TRUE(trimmed->favorite);
  EXPECT_EQ(trimmed->game, "Doom");
  EXPECT_NEAR(probed_duration(clip), 1.5, 0.1);
  EXPECT_EQ(audio_stream_count(clip), 3);
  ASSERT_TRUE(fs::exists(thumbnail_path(clip)));
  EXPECT_NE(read_text(thumbnail_path(clip)), old_thumb);  // the moving picture is elsewhere 1 s into the new clip
  // Only `.thumbs` and the clip may remain, with no `.part` or other temporary file beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(clip.parent_path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".thumbs", "Match.mp4"}));
}

// A thumbnail made by an FFmpeg run of its own, beside the trim or after it, cost the trim a tenth of its time on
// a busy machine: the trim's one run leaves it too, the new clip's picture one second in.
TEST(Trim, one_ffmpeg_run_makes_the_new_clip_and_its_thumbnail) {
  Trims t;
  fs::path clip = t.clips / "Match.mp4";
  make_tracks_clip(clip, 1, 4.0);
  // The picture the FFmpeg program makes of the clip two seconds in, with the thumbnail's own output settings.
  fs::create_directories(t.dir / "expected");
  const fs::path expected = t.dir / "expected" / "thumb.jpg";
  // The trim starts at 1.0 s and its picture is taken 1 s in, which is 2.000 s into the source.
  std::vector<std::string> args{"-ss", "2.000", "-i", clip.string()};
  auto output = thumbnail_output_args(expected);
  args.insert(args.end(), output.begin(), output.end());
  ffmpeg(args);
  ASSERT_TRUE(fs::exists(expected));
  FfmpegOnPath ffmpeg(t.dir / "bin", FfmpegOnPath::Kind::Logging);
  auto trimmed = trim_clip(t.app, {.clip = clip, .start = 1.0, .end = 3.5});
  ASSERT_TRUE(trimmed) << trimmed.error();
  // A single recorded run shows the thumbnail came from the trim's own FFmpeg run.
  EXPECT_EQ(ffmpeg.runs().size(), 1u) << ::testing::PrintToString(ffmpeg.runs());
  ASSERT_TRUE(fs::exists(thumbnail_path(trimmed->path)));
  // Matching bytes show that the thumbnail is the frame at that time, made with the same output
  // arguments.
  EXPECT_EQ(read_text(thumbnail_path(trimmed->path)), read_text(expected));
  EXPECT_TRUE(t.leftovers(clip.parent_path() / ".thumbs").empty());
}

TEST(Trim, a_replace_whose_ffmpeg_fails_leaves_the_clip_byte_for_byte) {
  Trims t;
  fs::path clip = t.clips / "Match.mp4";
  make_tracks_clip(clip, 3, 2.0);
  ASSERT_TRUE(make_thumbnail(clip));
  const std::string before = read_text(clip);
  const std::string thumb = read_text(thumbnail_path(clip));
  const int busy = busy_jobs().load();
  {
    // A failing FFmpeg is on the PATH only inside this block; the checks after it run without it.
    FfmpegOnPath broken(t.dir / "bin", FfmpegOnPath::Kind::Failing);
    auto trimmed = trim_clip(t.app, {.clip = clip, .start = 0.0, .end = 1.0, .replace = true});
    ASSERT_FALSE(trimmed);
    EXPECT_EQ(trimmed.error(), "Could not trim the clip");
    EXPECT_FALSE(broken.runs().empty());
  }
  EXPECT_EQ(busy_jobs().load(), busy);
  // The failed replace must leave the clip, its thumbnail and the busy count as they were, with no
  // `.part` files.
  EXPECT_TRUE(read_text(clip) == before);
  EXPECT_EQ(read_text(thumbnail_path(clip)), thumb);
  EXPECT_TRUE(t.leftovers(t.clips).empty());
  EXPECT_TRUE(t.leftovers(t.clips / ".thumbs").empty());

  // A missing source gives the same general error as a failed run.
  auto missing = trim_clip(t.app, {.clip = t.clips / "gone.mp4", .start = 0.0, .end = 1.0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not trim the clip");
}

TEST(Trim, two_trims_in_one_folder_at_once_both_keep_their_own_picture) {
  Trims t;
  // Different frame sizes let each result be traced to its own source, so two trims running
  // together in one folder cannot swap or overwrite each other's output.
  make_tracks_clip(t.clips / "Wide.mp4", 1, 3.0, "320x180");
  make_tracks_clip(t.clips / "Small.mp4", 1, 3.0, "256x144");
  Result<Clip> wide = fail("not run"), small = fail("not run");
  std::thread a([&] { wide = trim_clip(t.app, {.clip = t.clips / "Wide.mp4", .start = 0.5, .end = 2.5}); });
  std::thread b([&] { small = trim_clip(t.app, {.clip = t.clips / "Small.mp4", .start = 1.0, .end = 2.0}); });
  a.join();
  b.join();
  ASSERT_TRUE(wide) << wide.error();
  ASSERT_TRUE(small) << small.error();
  auto width = [](const fs::path& clip) {
    return probe(clip, {"-select_streams", "v", "-show_entries", "stream=width"})["streams"][0].value("width", 0);
  };
  EXPECT_EQ(wide->path, t.clips / "Wide (trimmed).mp4");
  EXPECT_EQ(width(wide->path), 320);
  EXPECT_NEAR(probed_duration(wide->path), 2.0, 0.1);
  EXPECT_EQ(small->path, t.clips / "Small (trimmed).mp4");
  EXPECT_EQ(width(small->path), 256);
  EXPECT_NEAR(probed_duration(small->path), 1.0, 0.1);
  EXPECT_TRUE(t.leftovers(t.clips).empty());
}

// The frames of the clip, by their time, as ffprobe reads them.
std::vector<double> frame_times(const fs::path& clip) {
  // Reads each video packet's presentation time and returns the times sorted.
  auto info = probe(clip, {"-select_streams", "v", "-show_entries", "packet=pts_time"});
  std::vector<double> times;
  // A packet without `pts_time` counts as time 0.
  for (const auto& packet : info["packets"]) times.push_back(std::stod(packet.value("pts_time", "0")));
  std::sort(times.begin(), times.end());
  return times;
}

// A recording's frames come as the grab delivers them: here 32 a second, unevenly spaced. A trim keeps each of
// them, at its own time, instead of fitting them to a rate guessed from the clip.
TEST(Trim, a_clip_of_uneven_frames_keeps_every_frame_of_the_range) {
  Trims t;
  fs::path clip = t.clips / "Uneven.mp4";
  // Recorded as the recorder stamps grabs, then copied into MP4 as a save does.
  fs::path recorded = t.dir / "uneven.ts";
  // Frames are stamped at N/32 s plus an offset of 0, 0.09 or 0.18 s by N mod 3. Passthrough
  // timing keeps those stamps instead of evening them out.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=32:d=5", "-f", "lavfi", "-i", "sine=f=440:d=5", "-vf",
          "settb=1/1000000,setpts='(N/32+0.09*mod(N,3))/TB'", "-fps_mode", "passthrough", "-enc_time_base", "-1",
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "32", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
          recorded.string()});
  // A stream copy into MP4 keeps the uneven timestamps.
  ffmpeg({"-i", recorded.string(), "-map", "0", "-c", "copy", "-f", "mp4", clip.string()});
  auto source = frame_times(clip);
  ASSERT_GE(source.size(), 120u);
  const double start = 1.0, end = 3.0;
  // Counts the source frames in the half-open range [1.0, 3.0) to compare with the trimmed clip.
  auto in_range = std::count_if(source.begin(), source.end(), [&](double t) { return t >= start && t < end; });

  auto trimmed = trim_clip(t.app, {.clip = clip, .start = start, .end = end});
  ASSERT_TRUE(trimmed) << trimmed.error();
  auto kept = frame_times(trimmed->path);
  // The seek is exact; a frame on the range's edge may fall either way.
  EXPECT_NEAR(static_cast<double>(kept.size()), static_cast<double>(in_range), 1.0);
  // And each keeps its spacing: the gaps are those of the source, not one guessed rate.
  ASSERT_GE(kept.size(), 10u);
  std::set<long> gaps;
  // Gaps are rounded to whole milliseconds, so at least two distinct values means the frames are
  // not evenly spaced.
  for (std::size_t i = 1; i < kept.size(); ++i) gaps.insert(std::lround((kept[i] - kept[i - 1]) * 1000));
  EXPECT_GE(gaps.size(), 2u) << "the frames came out evenly spaced";
}

TEST(Trim, ffmpeg_tells_how_far_it_is_while_it_trims) {
  Trims t;
  make_tracks_clip(t.clips / "Long.mp4", 1, 6.0);
  std::vector<std::pair<double, double>> told;
  // The callback is called with the time done and the range's length while the trim runs.
  auto trimmed = trim_clip(t.app, {.clip = t.clips / "Long.mp4", .start = 0.5, .end = 5.5,
                                   .on_progress = [&](double done, double total) { told.emplace_back(done, total); }});
  ASSERT_TRUE(trimmed) << trimmed.error();
  // At least the report FFmpeg writes as it ends; every one counts up towards the range's length.
  ASSERT_FALSE(told.empty());
  double before = 0;
  for (auto [done, total] : told) {
    // The total is the range's length, 5.5 - 0.5 = 5.0, in every report.
    EXPECT_DOUBLE_EQ(total, 5.0);
    EXPECT_GE(done, before);
    EXPECT_LE(done, total);
    before = done;
  }
  // The last report comes near the end of the range.
  EXPECT_NEAR(told.back().first, 5.0, 0.2);
}

TEST(Trim, a_name_with_a_percent_sign_and_quotes_is_trimmed_like_any_other) {
  Trims t;
  fs::path clip = t.clips / "50% \"best\" it's.mp4";
  make_tracks_clip(clip, 1, 2.5);
  auto trimmed = trim_clip(t.app, {.clip = clip, .start = 0.0, .end = 1.5});
  ASSERT_TRUE(trimmed) << trimmed.error();
  // The suffix goes after the whole stem, and the thumbnail uses the same stem with `.jpg` under
  // `.thumbs`.
  EXPECT_EQ(trimmed->path, t.clips / "50% \"best\" it's (trimmed).mp4");
  EXPECT_NEAR(probed_duration(trimmed->path), 1.5, 0.1);
  EXPECT_TRUE(fs::exists(t.clips / ".thumbs" / "50% \"best\" it's (trimmed).jpg"));
}

// Each kind through its Linux path: NVENC, and VA-API or Quick Sync on a render node (the first of the vendor's,
// or renderD128 without one). Where the card is missing the trim is still made, with x264.
TEST(Trim, a_hardware_encoder_that_fails_gives_way_to_x264) {
  // Each kind gets a fresh library, with the encoder set in its settings.
  for (const char* kind : {"nvenc", "amf", "qsv"}) {
    SCOPED_TRACE(kind);
    Trims t;
    t.state.settings.with_locked([&](Settings& s) { s.encoder = kind; });
    make_tracks_clip(t.clips / "Match.mp4", 1, 2.0);
    LogWatch log;
    auto trimmed = trim_clip(t.app, {.clip = t.clips / "Match.mp4", .start = 0.0, .end = 1.0});
    std::string logged = log.text();
    std::string failed = fmt::format("[clip] the {} encoder failed; trimming again with x264", kind);
    // If the fallback line is missing, the hardware encoder ran here and the x264 path is not
    // exercised for that kind. Otherwise the retry must still give an H.264 clip.
    if (logged.find(failed) == std::string::npos) {
      std::cout << kind << " works on this machine\n";
      continue;
    }
    ASSERT_TRUE(trimmed) << trimmed.error();
    auto codec = probe(trimmed->path, {"-select_streams", "v", "-show_entries", "stream=codec_name"});
    EXPECT_EQ(codec["streams"][0].value("codec_name", ""), "h264");
  }
}

}  // namespace
}  // namespace zembra::testing
