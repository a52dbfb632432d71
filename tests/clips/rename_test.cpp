#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/rename.h"
#include "clips/thumbnail.h"
#include "fakes/temp_dir.h"

namespace zembra::testing {
namespace {

TEST(RenameClip, typed_names_are_cleaned_into_file_names) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Best play  ", "Best play"},
      {"Match 1: win?", "Match 1 win"},
      {"final.", "final"},
      {"final...", "final"},
      {"a .", "a "},
      {".intro", "intro"},
      {"../../x", "x"},
      {" . .hidden clip", "hidden clip"},
      {"\u3000.x", "x"},
      {"...x...", "x"},
      {"two  spaces", "two  spaces"},
      {"x.mp4", "x.mp4"},
      {"a/../b", "a..b"},
      {"\u3000wide\u3000", "wide"},
      // Characters that turn the text around are dropped; right-to-left letters stay.
      {"evil\u202Egnp.mp4", "evilgnp.mp4"},
      {"\u202A\u202Ba\u202C\u202D\u2066b\u2067\u2068\u2069", "ab"},
      {"\u202E .x\u2069.", "x"},
      {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},
      {"\u202E\u2066", std::nullopt},
      // So are the characters that show nothing, and a name of nothing else is no name.
      {"\u200BBest\u2060 play\uFEFF", "Best play"},
      {"\u00ADa\u034Fb\u115F\u1160\u17B4\u17B5\u180B\u180Fc\u200C\u206F\u3164\uFFA0\uFFF0\U0001BCA0\U0001D173d",
       "abcd"},
      {"a\uFE00\U000E0001\U000E0100\U000E0FFFb", "ab"},
      {"\u200B \u2060.\uFEFF x", "x"},
      {"\u200B", std::nullopt},
      {" \u200B\u2060\uFEFF\u00AD \u3164 ", std::nullopt},
      {"\uFE0F\u200D\U000E0067\U000E007F", std::nullopt},
      // Symbols whose glyph is blank are trimmed like spaces and stay inside a name like one.
      {"\u2800", std::nullopt},
      {" \u2800 \u2800\u3000", std::nullopt},
      {"\U0001D159", std::nullopt},
      {"\u2800\U0001D159 .\u200B\u2800.", std::nullopt},
      {"\u2800Best\u2800play\U0001D159 ", "Best\u2800play"},
      {" .\u2800.x", "x"},
      // Emoji keep the invisible characters they are made of.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"\u2764\uFE0F win", "\u2764\uFE0F win"},
      {"\u2764\uFE0F\u200D\U0001F525", "\u2764\uFE0F\u200D\U0001F525"},
      {"\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\u200D\U0001F4BB"},
      {"\U0001F3F3\uFE0F\u200D\u26A7\uFE0F", "\U0001F3F3\uFE0F\u200D\u26A7\uFE0F"},
      {"GG \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
       "GG \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"},
      {"1\uFE0E", "1\uFE0E"},
      {"\u2764\uFE0F", "\u2764\uFE0F"},
      {"1\uFE0F\u20E3 #\uFE0F\u20E3", "1\uFE0F\u20E3 #\uFE0F\u20E3"},
      // So do the joiners a script needs: a non-joiner between Persian letters that would join, a joiner or a
      // non-joiner after a virama.
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"\u0628\u064E\u200C\u0628", "\u0628\u064E\u200C\u0628"},
      {"\u0915\u094D\u200D\u0937 \u0915\u094D\u200C\u0937", "\u0915\u094D\u200D\u0937 \u0915\u094D\u200C\u0937"},
      // ... and nowhere else: a joiner beside a letter or a space, a selector on nothing, tags after no flag.
      {"a\u200Db \u200D\U0001F525 \U0001F525\u200D \U0001F525\u200Dx", "ab \U0001F525 \U0001F525 \U0001F525x"},
      {"\U0001F468\u200D\u200B\U0001F469", "\U0001F468\U0001F469"},
      {"\uFE0Fx \uFE0Fy\uFE0F\uFE0F", "x y"},
      // A selector acts only on a character that has an emoji form: after a letter it would make names that read
      // alike differ.
      {"ab\uFE0Fc", "abc"},
      {"abc\uFE0F", "abc"},
      {"\uFE0Fabc", "abc"},
      {"\uFE0Eabc", "abc"},
      {"\u00E9\uFE0E \u05E9\uFE0F", "\u00E9 \u05E9"},
      {"\u2764\uFE0F\uFE0F\uFE0E", "\u2764\uFE0F"},
      {"x\U000E0067\U000E007F \U0001F3F4\U000E007F", "x \U0001F3F4"},
      {"\u0627\u200C\u0628 \u0628\u200C \u200C\u0628 \u0915\u200C\u0937", "\u0627\u0628 \u0628 \u0628 \u0915\u0937"},
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {"<>:\"/\\|?*", std::nullopt},
      {" . ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, cleaned] : cases) EXPECT_EQ(clean_clip_name(typed), cleaned) << typed;
}

struct Library {
  Library() : store(empty_store(dir / "data")) {
    fs::create_directories(dir / "clips" / ".thumbs");
  }
  fs::path add(const std::string& name) {
    fs::path path = dir / "clips" / name;
    EXPECT_TRUE(files::write_file_atomic(path, name));
    return path;
  }
  TempDir dir;
  ClipStore store;
};

TEST(RenameClip, the_clip_its_thumbnail_and_its_metadata_move_together) {
  Library lib;
  fs::path old_path = lib.add("old.mp4");
  ASSERT_TRUE(files::write_file_atomic(thumbnail_path(old_path), "old thumb"));
  // A thumbnail that a deleted clip left under the new name gives way.
  ASSERT_TRUE(files::write_file_atomic(lib.dir / "clips" / ".thumbs" / "Match 1 win.jpg", "stale"));
  set_clip_favorite(lib.store, old_path, true);
  set_clip_game(lib.store, old_path, "Foo");
  set_clip_squad_tag(lib.store, old_path, SquadTag{"m1", "Ann"});
  WriteWatch watch(lib.dir / "data");

  auto clip = rename_clip(lib.store, old_path, " Match 1: win? ");
  ASSERT_TRUE(clip) << clip.error();
  fs::path new_path = lib.dir / "clips" / "Match 1 win.mp4";
  EXPECT_EQ(clip->path, new_path);
  EXPECT_EQ(clip->name, "Match 1 win");
  EXPECT_TRUE(clip->favorite);
  EXPECT_EQ(clip->game, "Foo");
  EXPECT_EQ(clip->moment, "m1");
  EXPECT_EQ(clip->squad_from, "Ann");
  EXPECT_EQ(clip->thumb, thumbnail_path(new_path));
  EXPECT_EQ(read_text(new_path), "old.mp4");
  EXPECT_EQ(read_text(thumbnail_path(new_path)), "old thumb");
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(watch.writes(), (std::map<std::string, int>{{"favorites.json", 1}, {"games.json", 1}, {"squad.json", 2}}));
  EXPECT_EQ(read_text(lib.dir / "data" / "favorites.json"), R"(["Match 1 win.mp4"])");

  // Without any metadata no table is written.
  auto plain = rename_clip(lib.store, lib.add("plain.mp4"), "other");
  ASSERT_TRUE(plain);
  EXPECT_EQ(watch.writes(), (std::map<std::string, int>{{"favorites.json", 1}, {"games.json", 1}, {"squad.json", 2}}));
}

TEST(RenameClip, refusals_change_nothing) {
  Library lib;
  fs::path a = lib.add("a.mp4");
  lib.add("b.mp4");
  set_clip_favorite(lib.store, a, true);
  EXPECT_EQ(rename_clip(lib.store, a, "b").error(), "A clip with that name already exists");
  EXPECT_EQ(rename_clip(lib.store, a, "a").error(), "A clip with that name already exists");
  EXPECT_EQ(rename_clip(lib.store, a, " ... ").error(), "Invalid name");
  EXPECT_EQ(rename_clip(lib.store, lib.dir / "clips" / "gone.mp4", "c").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(rename_clip(lib.store, a, std::string(300, 'n')).error(), "File name too long (os error 36)");
  EXPECT_EQ(read_text(a), "a.mp4");
  EXPECT_EQ(read_text(lib.dir / "clips" / "b.mp4"), "b.mp4");
  EXPECT_TRUE(is_clip_favorite(lib.store, a));
  EXPECT_FALSE(fs::exists(lib.dir / "clips" / "c.mp4"));
  // Only the letter case differs: a file system that tells cases apart takes it as a new name.
  auto upper = rename_clip(lib.store, a, "A");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->favorite);
}

}  // namespace
}  // namespace zembra::testing
