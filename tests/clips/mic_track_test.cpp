/*
 * Checks how a separate microphone track is found, which takes exactly three audio tracks, and
 * copy_without_mic, which writes a copy with the picture and the second audio track into a folder
 * of mode 0700. The copy is reused while the clip is unchanged, and clips without the track get no
 * copy and no folder. make_tracks_clip's tracks sit at distinct levels, so mean_volume shows which
 * track survived. FfmpegOnPath counts the FFmpeg runs, or takes FFmpeg off PATH.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "clip_test_env.h"
#include "clips/mic_track.h"
#include "fakes/temp_dir.h"

namespace zembra::testing {
namespace {

TEST(MicTrack, only_lines_that_describe_an_audio_stream_count) {
  const std::string description =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'Match.mp4':\r\n"
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 320x180, 30 fps\n"
      "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 160 kb/s\n"
      "      handler_name    : Everything\n"
      "  Stream #0:2[0x3](und): Audio: aac (LC), 48000 Hz, stereo\r\n"
      "      title           : Audio: not a stream\n"
      "Audio: Stream # in the wrong order on a line of its own\n";
  EXPECT_EQ(count_audio_stream_lines(description), 3);
  EXPECT_EQ(count_audio_stream_lines("  Stream #0:0: Video: h264\n  Stream #0:1: Data: none\n"), 0);
  // Video and Data stream lines do not count, and an empty description counts 0.
  EXPECT_EQ(count_audio_stream_lines("  stream #0:1: audio: aac\n"), 0);  // the words are matched with their case
  EXPECT_EQ(count_audio_stream_lines(""), 0);
}

TEST(MicTrack, three_audio_tracks_make_a_separate_mic_track_and_fewer_do_not) {
  TempDir dir;
  // Only exactly three tracks count; a file that is not a movie and a missing path read as false,
  // not as an error.
  for (int tracks : {0, 1, 2, 3}) {
    fs::path clip = dir / (std::to_string(tracks) + ".mp4");
    make_tracks_clip(clip, tracks, 1.0);
    EXPECT_EQ(has_separate_mic_track(clip), tracks == 3) << tracks << " tracks";
  }
  ASSERT_TRUE(files::write_file_atomic(dir / "text.mp4", "not a movie"));
  EXPECT_FALSE(has_separate_mic_track(dir / "text.mp4"));
  EXPECT_FALSE(has_separate_mic_track(dir / "missing.mp4"));
}

TEST(MicTrack, the_copy_keeps_the_picture_and_the_game_sound_under_the_clips_name) {
  TempDir dir;
  fs::path clip = dir / "clips" / "Game" / "Match 2026-01-02 10-00-00.mp4";
  make_tracks_clip(clip, 3);

  // The copy keeps the clip's file name but lies in a subfolder of "no mic", whose parent is that
  // folder; that subfolder keeps same-named clips apart.
  auto copy = copy_without_mic(clip, dir / "no mic");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, nomic_copy_path(dir / "no mic", clip));
  EXPECT_EQ(copy->filename(), "Match 2026-01-02 10-00-00.mp4");
  EXPECT_EQ(copy->parent_path().parent_path(), dir / "no mic");
  EXPECT_EQ(audio_stream_count(*copy), 1);
  auto info = probe(*copy, {"-select_streams", "v", "-show_entries", "stream=width"});
  EXPECT_EQ(info["streams"][0].value("width", 0), 320);
  // The surviving sound is the game's: its level is the second track's, far from the others'.
  auto level = mean_volume(*copy, 0);
  ASSERT_TRUE(level);
  // track_level(1) is 20·log10(0.1) − 21 = −41 dB, while the first track would read about −27 dB
  // and the microphone −61 dB, so 3 dB tells them apart.
  EXPECT_NEAR(*level, track_level(1), 3.0);
  EXPECT_NEAR(probed_duration(*copy), probed_duration(clip), 0.05);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "no mic").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing half-written stays beside it.
  for (const auto& entry : fs::directory_iterator(copy->parent_path())) EXPECT_EQ(entry.path(), *copy);
}

// Clips of different sizes (320 and 256 wide) show that each copy is made from its own source, not
// shared by name.
TEST(MicTrack, two_clips_of_one_name_in_two_folders_get_copies_of_their_own) {
  TempDir dir;
  make_tracks_clip(dir / "clips" / "A" / "Clip.mp4", 3, 1.0, "320x180");
  make_tracks_clip(dir / "clips" / "B" / "Clip.mp4", 3, 1.0, "256x144");
  auto a = copy_without_mic(dir / "clips" / "A" / "Clip.mp4", dir / "no mic");
  auto b = copy_without_mic(dir / "clips" / "B" / "Clip.mp4", dir / "no mic");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->filename(), b->filename());
  EXPECT_EQ(probe(*a, {"-show_entries", "stream=width"})["streams"][0].value("width", 0), 320);
  EXPECT_EQ(probe(*b, {"-show_entries", "stream=width"})["streams"][0].value("width", 0), 256);
}

TEST(MicTrack, a_copy_is_reused_until_the_clip_changes) {
  TempDir dir;
  fs::path clip = dir / "clips" / "Clip.mp4";
  make_tracks_clip(clip, 3, 1.0);
  make_tracks_clip(dir / "newer.mp4", 3, 1.5);
  // The logging wrapper still runs the real FFmpeg; each real copy shows up as one run with "-c
  // copy".
  FfmpegOnPath ffmpeg(dir / "bin", FfmpegOnPath::Kind::Logging);
  auto copies = [&] {
    int n = 0;
    for (const auto& run : ffmpeg.runs()) n += run.find("-c copy") != std::string::npos;
    return n;
  };

  auto first = copy_without_mic(clip, dir / "no mic");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(copies(), 1);
  struct stat made {};
  ASSERT_EQ(::stat(first->c_str(), &made), 0);

  auto again = copy_without_mic(clip, dir / "no mic");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(copies(), 1);
  struct stat kept {};
  ASSERT_EQ(::stat(again->c_str(), &kept), 0);
  // The same inode shows the reused copy was not written again.
  EXPECT_EQ(kept.st_ino, made.st_ino);

  // The clip replaced by a newer file (as a trim in place does) makes the copy again, from the new content.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // rename keeps newer.mp4's own time, set before the first copy, so utimensat moves the clip's
  // time to now, after the copy's.
  fs::rename(dir / "newer.mp4", clip);
  ::utimensat(AT_FDCWD, clip.c_str(), nullptr, 0);
  auto remade = copy_without_mic(clip, dir / "no mic");
  ASSERT_TRUE(remade);
  EXPECT_EQ(*remade, *first);
  EXPECT_EQ(copies(), 2);
  // A 1.5 s duration shows the remade copy holds the new content.
  EXPECT_NEAR(probed_duration(*remade), 1.5, 0.1);
}

TEST(MicTrack, a_clip_without_the_track_or_without_ffmpeg_gets_no_copy_and_no_folder) {
  TempDir dir;
  make_tracks_clip(dir / "two.mp4", 2, 1.0);
  make_tracks_clip(dir / "three.mp4", 3, 1.0);
  auto two = copy_without_mic(dir / "two.mp4", dir / "no mic");
  ASSERT_FALSE(two);
  // The check for the track comes before the folder is made, so a refused clip leaves no "no mic"
  // folder.
  EXPECT_EQ(two.error(), "This clip has no separate mic track");
  EXPECT_FALSE(fs::exists(dir / "no mic"));

  // PATH now holds only an empty folder, so FFmpeg cannot be found; that reads as a clip without
  // the track, with the same message and still no folder.
  FfmpegOnPath none(dir / "empty", FfmpegOnPath::Kind::Missing);
  EXPECT_FALSE(has_separate_mic_track(dir / "three.mp4"));
  auto missing = copy_without_mic(dir / "three.mp4", dir / "no mic");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This clip has no separate mic track");
  EXPECT_FALSE(fs::exists(dir / "no mic"));
}

}  // namespace
}  // namespace zembra::testing
