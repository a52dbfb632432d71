#include "clip_test_env.h"
#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "clips/mic_track.h"

namespace zembra::testing {
namespace {

using Commands = LibraryApp;

TEST(ClipCommands, paths_outside_the_clips_folder_are_refused_before_anything_is_touched) {
  Commands c;
  fs::path outside = c.dir / "outside.mp4";
  ASSERT_TRUE(files::write_file_atomic(outside, "not a clip of the library"));
  fs::create_symlink(outside, c.clips / "link.mp4");
  fs::create_directory_symlink(c.dir.path(), c.clips / "up");
  const fs::path refused[] = {
      outside, "/etc/passwd", "outside.mp4", c.clips / ".." / "outside.mp4", c.clips / "link.mp4",
      c.clips / "up" / "outside.mp4", "", c.dir.path(),
  };
  const std::string kRefused = "This file is not in the clips folder.";
  for (const auto& path : refused) {
    EXPECT_EQ(delete_clip_command(c.app, path).error(), kRefused) << path;
    EXPECT_EQ(ensure_thumb_command(c.app, path).error(), kRefused) << path;
    EXPECT_EQ(set_favorite_command(c.app, path, true).error(), kRefused) << path;
    EXPECT_EQ(rename_clip_command(c.app, path, "renamed").error(), kRefused) << path;
    EXPECT_EQ(reveal_clip_command(c.app, path).error(), kRefused) << path;
    EXPECT_EQ(clip_has_mic_command(c.app, path).error(), kRefused) << path;
    EXPECT_EQ(clip_without_mic_command(c.app, path).error(), kRefused) << path;
    EXPECT_EQ(trim_clip_command(c.app, path, 0, 1, true, std::nullopt).error(), kRefused) << path;
    EXPECT_EQ(copy_clip_file_command(c.app, path, false).error(), kRefused) << path;
  }
  EXPECT_FALSE(c.desktop.clipboard_file());
  EXPECT_EQ(read_text(outside), "not a clip of the library");
  EXPECT_FALSE(fs::exists(c.dir / ".thumbs"));
  EXPECT_FALSE(fs::exists(c.dir / "renamed.mp4"));
  c.state.clips.with_locked([](ClipStore& s) { EXPECT_TRUE(s.favorites.empty()); });
}

TEST(ClipCommands, the_library_commands_work_on_the_clips_folder) {
  Commands c;
  make_clip(c.clips / "Foo" / "a.mp4", 1.5);

  auto thumb = ensure_thumb_command(c.app, c.clips / "Foo" / "a.mp4");
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(*thumb, json::Json((c.clips / "Foo" / ".thumbs" / "a.jpg").string()).dump());

  ASSERT_TRUE(set_favorite_command(c.app, c.clips / "Foo" / "a.mp4", true));
  EXPECT_EQ(read_text(c.state.data_dir / "favorites.json"), R"(["a.mp4"])");

  auto renamed = rename_clip_command(c.app, c.clips / "Foo" / "a.mp4", "Best");
  ASSERT_TRUE(renamed) << renamed.error();
  auto clip = json::Json::parse(*renamed);
  EXPECT_EQ(clip["name"], "Best");
  EXPECT_EQ(clip["favorite"], true);
  EXPECT_EQ(clip["thumb"], (c.clips / "Foo" / ".thumbs" / "Best.jpg").string());

  auto listed = json::Json::parse(*list_clips_command(c.app));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], clip);

  EXPECT_EQ(delete_clip_command(c.app, c.clips / "gone.mp4").error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(delete_clip_command(c.app, c.clips / "Foo" / "Best.mp4"));
  EXPECT_EQ(*list_clips_command(c.app), "[]");
  EXPECT_EQ(read_text(c.state.data_dir / "favorites.json"), "[]");
}

TEST(ClipCommands, the_editing_commands_answer_the_pages) {
  Commands c;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old_data_home = data_home ? std::optional<std::string>(data_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (c.dir / "local").c_str(), 1);
  fs::path three = c.clips / "Game" / "Match #1.mp4";
  fs::path two = c.clips / "Two.mp4";
  make_tracks_clip(three, 3, 2.0);
  make_tracks_clip(two, 2, 2.0);

  EXPECT_EQ(*clip_has_mic_command(c.app, three), "true");
  EXPECT_EQ(*clip_has_mic_command(c.app, two), "false");

  auto copy = clip_without_mic_command(c.app, three);
  ASSERT_TRUE(copy) << copy.error();
  fs::path copy_path = json::Json::parse(*copy).get<std::string>();
  EXPECT_EQ(copy_path, nomic_copy_path(*nomic_folder(), three));
  EXPECT_TRUE(files::path_within(copy_path, c.dir / "local"));
  EXPECT_EQ(c.desktop.granted_files(), std::vector<fs::path>{copy_path});
  EXPECT_EQ(clip_without_mic_command(c.app, two).error(), "This clip has no separate mic track");

  // The clipboard gets the clip, or its copy without the microphone; a failure leaves it alone.
  ASSERT_TRUE(copy_clip_file_command(c.app, three, std::nullopt));
  EXPECT_EQ(c.desktop.clipboard_file(), three);
  ASSERT_TRUE(copy_clip_file_command(c.app, three, false));
  EXPECT_EQ(c.desktop.clipboard_file(), copy_path);
  EXPECT_EQ(copy_clip_file_command(c.app, two, false).error(), "This clip has no separate mic track");
  EXPECT_EQ(copy_clip_file_command(c.app, c.clips / "gone.mp4", true).error(), "the clip no longer exists");
  EXPECT_EQ(c.desktop.clipboard_file(), copy_path);

  auto trimmed = trim_clip_command(c.app, three, 0.25, 1.75, false, false);
  ASSERT_TRUE(trimmed) << trimmed.error();
  auto clip = json::Json::parse(*trimmed);
  EXPECT_EQ(clip["path"], (c.clips / "Game" / "Match #1 (trimmed).mp4").string());
  EXPECT_EQ(clip["name"], "Match #1 (trimmed)");
  EXPECT_NEAR(clip["duration"].get<double>(), 1.5, 0.1);
  EXPECT_EQ(audio_stream_count(c.clips / "Game" / "Match #1 (trimmed).mp4"), 1);
  if (old_data_home) ::setenv("XDG_DATA_HOME", old_data_home->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zembra::testing
