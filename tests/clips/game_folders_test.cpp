/*
 * Checks that game names become folder names that stay inside the clips folder and stay visible,
 * and that the one-time move of top-level clips into per-game folders carries thumbnails and store
 * records along. After each move a log line gives the count, and settings record that the move is
 * done, so later calls leave new clips where they are. Each test sets store metadata under the
 * store lock through with_store, then calls move_clips_to_game_folders on the fixture's app.
 */
#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/game_folders.h"
#include "clips/thumbnail.h"
#include "core/settings_file.h"
#include "fakes/app_fixture.h"

namespace zembra::testing {
namespace {

TEST(GameFolders, game_names_become_safe_folder_names) {
  const std::string long_name(200, 'x');
  std::string long_accents;
  // Each é is two bytes, so long_accents is 200 bytes and its 120-byte cut ends on a character
  // boundary; with a leading "a" the limit would fall inside the 60th é, so that character is
  // dropped and 119 bytes remain.
  for (int i = 0; i < 100; ++i) long_accents += "é";
  const std::pair<std::string, std::string> cases[] = {
      {"Halo: Reach", "Halo Reach"},
      {"Game™  Edition", "Game™ Edition"},
      {"<>:\"/\\|?*", "(game)"},
      {"\t\n \x7f", "(game)"},
      {"...", "(game)"},
      {". . .", "(game)"},
      {"", "(game)"},
      {"Aux", "Aux (game)"},
      {"NUL", "NUL (game)"},
      {"screenShots", "screenShots (game)"},
      {"CON", "CON (game)"},
      {"COM5", "COM5"},
      {"LPT4", "LPT4"},
      {"con.txt", "con.txt"},
      {"Game...", "Game"},
      {"Game . .", "Game"},
      {"Word\tWord", "WordWord"},
      {"A\u00a0\u3000B\u2003", "A B"},
      {"\u0085Name\u009f", "Name"},
      {"Ελληνικά 日本語", "Ελληνικά 日本語"},
      // A leading dot would make a folder the library never searches; a path must not lead out.
      {"...Game", "Game"},
      {". .Game", "Game"},
      {"../../x", "x"},
      {"a/b\\c", "abc"},
      {std::string("nul\0", 4), "nul (game)"},
      {long_name, std::string(120, 'x')},
      {long_accents, long_accents.substr(0, 120)},
      {"\xff\xfe", "\uFFFD\uFFFD"},
  };
  for (const auto& [game, folder] : cases) EXPECT_EQ(game_folder_name(game), folder) << game;
  // Cut inside a character: the character goes whole.
  EXPECT_EQ(game_folder_name("a" + long_accents), "a" + long_accents.substr(0, 118));
}

// The data folder is created and a store loaded into state.clips, but the clips folder is not;
// each test creates it when it needs one.
struct Filing : AppFixture {
  Filing() {
    clips = dir / "clips";
    fs::create_directories(state.data_dir);
    state.clips.set(load_clip_store(state.data_dir));
  }
  fs::path clips;
  // Runs fn under the lock of state.clips, as the app's own store edits are.
  void with_store(const std::function<void(ClipStore&)>& fn) { state.clips.with_locked(fn); }
};

TEST(GameFolders, top_level_clips_move_into_their_games_folders_once) {
  Filing f;
  LogWatch log;
  // Each file holds its own relative name, so a later read shows which file ended up where; d.MP4
  // covers an upper-case extension, and sub/e.mp4 and Foo/c.mp4 already sit in folders.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.MP4", "sub/e.mp4", "Foo/c.mp4"}) {
    fs::create_directories((f.clips / name).parent_path());
    ASSERT_TRUE(files::write_file_atomic(f.clips / name, name));
  }
  fs::create_directories(f.clips / ".thumbs");
  ASSERT_TRUE(files::write_file_atomic(thumbnail_path(f.clips / "a.mp4"), "thumb"));
  // Records are keyed by file name alone, so e.mp4 has a game although its file lies in sub/.
  f.with_store([&](ClipStore& s) {
    set_clip_game(s, "a.mp4", "Foo");
    set_clip_favorite(s, "a.mp4", true);
    set_clip_game(s, "c.mp4", "Foo");
    set_clip_game(s, "d.MP4", "Halo: Reach");
    set_clip_game(s, "e.mp4", "Foo");
  });

  // Expected: a.mp4 and d.MP4 move, which is the count of 2; b.mp4 has no game, c.mp4 stays
  // because Foo/c.mp4 exists, and sub/e.mp4 is already in a folder.
  move_clips_to_game_folders(f.app);

  EXPECT_EQ(read_text(f.clips / "Foo" / "a.mp4"), "a.mp4");
  EXPECT_EQ(read_text(f.clips / "Foo" / ".thumbs" / "a.jpg"), "thumb");
  EXPECT_FALSE(fs::exists(f.clips / ".thumbs" / "a.jpg"));
  EXPECT_EQ(read_text(f.clips / "Halo Reach" / "d.MP4"), "d.MP4");
  EXPECT_TRUE(fs::exists(f.clips / "b.mp4"));               // no game
  EXPECT_EQ(read_text(f.clips / "c.mp4"), "c.mp4");         // its place is taken
  EXPECT_EQ(read_text(f.clips / "Foo" / "c.mp4"), "Foo/c.mp4");
  EXPECT_TRUE(fs::exists(f.clips / "sub" / "e.mp4"));       // already in a folder
  EXPECT_EQ(log.count("[clips] moved 2 clip(s) into game folders"), 1u);
  f.with_store([&](ClipStore& s) { EXPECT_TRUE(is_clip_favorite(s, f.clips / "Foo" / "a.mp4")); });
  // The done flag is set in memory and also written to the settings file, which is loaded back
  // here.
  EXPECT_TRUE(f.state.settings.copy().game_folders_sorted);
  EXPECT_TRUE(load_settings(f.state.data_dir, "0.9.2").settings.game_folders_sorted);

  // With the flag already set, a second call leaves late.mp4 at the top and logs no second move
  // line.
  ASSERT_TRUE(files::write_file_atomic(f.clips / "late.mp4", "late"));
  f.with_store([&](ClipStore& s) { set_clip_game(s, "late.mp4", "Foo"); });
  move_clips_to_game_folders(f.app);
  EXPECT_TRUE(fs::exists(f.clips / "late.mp4"));
  EXPECT_EQ(log.count("[clips] moved"), 1u);
}

TEST(GameFolders, nothing_happens_with_game_folders_off_and_an_empty_folder_still_counts_as_done) {
  Filing f;
  LogWatch log;
  Settings s = f.state.settings.copy();
  s.game_folders = false;
  // set replaces the whole settings; s is reused below, so one set turns game folders on and
  // points output_dir at a folder this test never creates.
  f.state.settings.set(s);
  fs::create_directories(f.clips);
  ASSERT_TRUE(files::write_file_atomic(f.clips / "a.mp4", "a"));
  f.with_store([&](ClipStore& store) { set_clip_game(store, "a.mp4", "Foo"); });
  move_clips_to_game_folders(f.app);
  EXPECT_TRUE(fs::exists(f.clips / "a.mp4"));
  EXPECT_FALSE(f.state.settings.copy().game_folders_sorted);
  EXPECT_FALSE(log.contains("[clips] moved"));

  s.game_folders = true;
  s.output_dir = f.dir / "empty";
  f.state.settings.set(s);
  move_clips_to_game_folders(f.app);
  EXPECT_TRUE(log.contains("[clips] moved 0 clip(s) into game folders"));
  EXPECT_TRUE(f.state.settings.copy().game_folders_sorted);
}

}  // namespace
}  // namespace zembra::testing
