#include "clip_test_env.h"
#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "fakes/app_fixture.h"

namespace zembra::testing {
namespace {

struct Commands : AppFixture {
  Commands() {
    clips = dir / "clips";
    fs::create_directories(clips);
    fs::create_directories(state.data_dir);
    state.clips.set(load_clip_store(state.data_dir));
  }
  fs::path clips;
};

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
  }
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

}  // namespace
}  // namespace zembra::testing
