/*
 * Tests the clip metadata store: three JSON tables in a data folder (favorites, games and squad
 * tags), keyed by the clip's file name, so the same name in any folder is the same entry. Setters
 * change the in-memory ClipStore and, each by its own rule, rewrite their table through a
 * temporary file, which WriteWatch counts. load_clip_store reads the tables back and treats a
 * damaged table as empty. remove_clip takes a clip's file, thumbnail and entries together, or
 * leaves all of them.
 */
#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/thumbnail.h"
#include "fakes/temp_dir.h"

namespace zembra::testing {
namespace {

// games.json is written once for Foo, not for the same value under a game folder or for clearing
// an entry never set, then again for Bar. favorites.json is written on all three calls, repeats
// included. squad.json is written twice for three calls.
TEST(ClipMetadata, each_setter_writes_its_table_only_when_the_rules_say) {
  TempDir dir;
  ClipStore store = empty_store(dir / "data");
  WriteWatch watch(dir / "data");

  set_clip_game(store, "/c/a.mp4", "Foo");
  set_clip_game(store, "/c/Foo/a.mp4", "Foo");  // the same file name in a game folder: the same entry, unchanged
  set_clip_game(store, "/c/never.mp4", std::nullopt);
  EXPECT_EQ(watch.writes()["games.json"], 1);
  set_clip_game(store, "/c/a.mp4", "Bar");
  EXPECT_EQ(watch.writes()["games.json"], 2);

  set_clip_favorite(store, "/c/a.mp4", true);
  set_clip_favorite(store, "/c/a.mp4", true);
  set_clip_favorite(store, "/c/never.mp4", false);
  EXPECT_EQ(watch.writes()["favorites.json"], 3);

  set_clip_squad_tag(store, "/c/a.mp4", SquadTag{"m1", std::nullopt});
  set_clip_squad_tag(store, "/c/a.mp4", SquadTag{"m1", std::nullopt});
  set_clip_squad_tag(store, "/c/never.mp4", std::nullopt);
  EXPECT_EQ(watch.writes()["squad.json"], 2);

  EXPECT_EQ(read_text(dir / "data" / "games.json"), R"({"a.mp4":"Bar"})");
  EXPECT_EQ(read_text(dir / "data" / "favorites.json"), R"(["a.mp4"])");
  EXPECT_EQ(read_text(dir / "data" / "squad.json"), R"({"a.mp4":{"moment":"m1","from":null}})");

  // A fresh load from disk must give back the same three tables as memory.
  ClipStore reloaded = load_clip_store(dir / "data");
  EXPECT_EQ(reloaded.favorites, store.favorites);
  EXPECT_EQ(reloaded.games, store.games);
  EXPECT_EQ(reloaded.squad_tags, store.squad_tags);

  // Setters accept a bare file name, and clearing the last entry leaves an empty table rather than
  // removing the file.
  set_clip_favorite(store, "a.mp4", false);
  set_clip_game(store, "a.mp4", std::nullopt);
  set_clip_squad_tag(store, "a.mp4", std::nullopt);
  EXPECT_EQ(read_text(dir / "data" / "favorites.json"), "[]");
  EXPECT_EQ(read_text(dir / "data" / "games.json"), "{}");
  EXPECT_EQ(read_text(dir / "data" / "squad.json"), "{}");
  // Every write went through a temporary file: nothing but the three tables is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 3);
}

// favorites.json has text after valid JSON, so it loads as empty while games.json still loads. The
// next favorite write keeps the damaged text in favorites.json.bad.
TEST(ClipMetadata, a_damaged_table_is_replaced_by_the_next_write_and_the_others_stay) {
  TempDir dir;
  fs::create_directories(dir / "data");
  ASSERT_TRUE(files::write_file_atomic(dir / "data" / "favorites.json", R"(["a.mp4"] trailing)"));
  ASSERT_TRUE(files::write_file_atomic(dir / "data" / "games.json", R"({"a.mp4":"Foo"})"));
  ClipStore store = load_clip_store(dir / "data");
  EXPECT_TRUE(store.favorites.empty());
  EXPECT_EQ(clip_game(store, "a.mp4"), "Foo");
  set_clip_favorite(store, "b.mp4", true);
  EXPECT_EQ(read_text(dir / "data" / "favorites.json"), R"(["b.mp4"])");
  EXPECT_EQ(read_text(dir / "data" / "favorites.json.bad"), R"(["a.mp4"] trailing)");
}

// A file stands where the data folder should be, so writes cannot succeed, yet the setters still
// update memory and lookups from any folder find the entry.
TEST(ClipMetadata, a_data_folder_that_cannot_be_written_still_changes_memory) {
  TempDir dir;
  ASSERT_TRUE(files::write_file_atomic(dir / "not a folder", "x"));
  ClipStore store = load_clip_store(dir / "not a folder");
  set_clip_favorite(store, "a.mp4", true);
  set_clip_game(store, "a.mp4", "Foo");
  set_clip_squad_tag(store, "a.mp4", SquadTag{"m", "Ann"});
  EXPECT_TRUE(is_clip_favorite(store, "/anywhere/a.mp4"));
  EXPECT_EQ(clip_game(store, "a.mp4"), "Foo");
  EXPECT_EQ(clip_squad_tag(store, "a.mp4"), (SquadTag{"m", "Ann"}));
}

TEST(ClipMetadata, removing_a_clip_takes_its_file_thumbnail_and_entries_or_nothing) {
  TempDir dir;
  ClipStore store = empty_store(dir / "data");
  fs::path clip = dir / "clips" / "a.mp4";
  fs::create_directories(dir / "clips" / ".thumbs");
  ASSERT_TRUE(files::write_file_atomic(clip, "clip"));
  ASSERT_TRUE(files::write_file_atomic(thumbnail_path(clip), "jpg"));
  set_clip_favorite(store, clip, true);
  set_clip_game(store, clip, "Foo");
  set_clip_squad_tag(store, clip, SquadTag{"m", std::nullopt});

  // Removing a missing clip returns the OS error text and keeps its entries, so a favorite set for
  // gone.mp4 survives.
  auto missing = remove_clip(dir / "clips" / "gone.mp4", store);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  set_clip_favorite(store, "gone.mp4", true);
  EXPECT_FALSE(remove_clip(dir / "clips" / "gone.mp4", store));
  EXPECT_TRUE(is_clip_favorite(store, "gone.mp4"));

  ASSERT_TRUE(remove_clip(clip, store));
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(thumbnail_path(clip)));
  EXPECT_FALSE(is_clip_favorite(store, clip));
  EXPECT_FALSE(clip_game(store, clip));
  EXPECT_FALSE(clip_squad_tag(store, clip));

  // Without a thumbnail.
  ASSERT_TRUE(files::write_file_atomic(clip, "clip"));
  EXPECT_TRUE(remove_clip(clip, store));
}

}  // namespace
}  // namespace zembra::testing
