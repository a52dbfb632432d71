/*
 * Checks the clip record helpers (display name, extension test, key, thumbnail path, JSON form),
 * the folder scan that joins files on disk with store records into the library list, and thumbnail
 * making. Scan tests make real clips with FFmpeg, spaced in time by create_in_order so creation
 * times give a fixed newest-first order. Thumbnail tests read the made picture back with ffprobe
 * and check what is left in .thumbs.
 */
#include <thread>

#include "clip_test_env.h"
#include "clips/clip_metadata.h"
#include "clips/library.h"
#include "clips/thumbnail.h"
#include "fakes/temp_dir.h"

namespace zembra::testing {
namespace {

// From the cases: clip_name strips only the last extension, whatever it is (x.mp4.part gives
// x.mp4, x.mov gives x). A name that is only ".mp4" stays whole, while "..mp4" gives ".", and ".."
// and the root have no name. has_clip_extension accepts .mp4 in any case, but not ".mp4" alone.
// thumbnail_path is the parent's .thumbs folder plus the name and .jpg; it uses "." for a bare
// file name and an empty name when there is none.
TEST(ClipRecords, names_extensions_and_thumbnail_paths) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    bool is_clip;
    const char* thumb;
  };
  const Case cases[] = {
      {"/c/Clip 2026-01-02 10-00-00.mp4", "Clip 2026-01-02 10-00-00", true, "/c/.thumbs/Clip 2026-01-02 10-00-00.jpg"},
      {"/c/a.b.mp4", "a.b", true, "/c/.thumbs/a.b.jpg"},
      {"/c/Foo/x.MP4", "x", true, "/c/Foo/.thumbs/x.jpg"},
      {"/c/x.Mp4", "x", true, "/c/.thumbs/x.jpg"},
      {"/c/x.mp4.part", "x.mp4", false, "/c/.thumbs/x.mp4.jpg"},
      {"/c/x.mov", "x", false, "/c/.thumbs/x.jpg"},
      {"/c/.mp4", ".mp4", false, "/c/.thumbs/.mp4.jpg"},
      {"/c/..mp4", ".", true, "/c/.thumbs/..jpg"},
      {"/c/noext", "noext", false, "/c/.thumbs/noext.jpg"},
      {"bare.mp4", "bare", true, "./.thumbs/bare.jpg"},
      {"/c/..", std::nullopt, false, "/c/.thumbs/.jpg"},
      {"/", std::nullopt, false, "/.thumbs/.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_name(c.path), c.name) << c.path;
    EXPECT_EQ(has_clip_extension(c.path), c.is_clip) << c.path;
    EXPECT_EQ(thumbnail_path(c.path), fs::path(c.thumb)) << c.path;
  }
  // The key is the file name with its extension as written, and empty for the root.
  EXPECT_EQ(clip_key("/c/Foo/x.MP4"), "x.MP4");
  EXPECT_EQ(clip_key("/"), "");
  // Bytes that are not UTF-8 become U+FFFD in the name and the key.
  EXPECT_EQ(clip_name("/c/a\xff.mp4"), "a\xEF\xBF\xBD");
}

// Keys come in a fixed order, quotes in strings are escaped, unset optional fields are written as
// null, and a whole duration still prints as 30.0.
TEST(ClipRecords, the_json_form_has_all_ten_keys_in_order) {
  Clip clip{.path = "/c/a \"b\".mp4", .name = "a \"b\"", .size = 12, .created = 1700000000123, .duration = 30.0};
  EXPECT_EQ(*serialize_clip(clip),
            R"({"path":"/c/a \"b\".mp4","name":"a \"b\"","size":12,"created":1700000000123,"duration":30.0,)"
            R"("favorite":false,"thumb":null,"game":null,"moment":null,"squad_from":null})");
  // 61/30 prints as 2.033333333333333, so the duration is not rounded to a few places.
  clip.duration = 61.0 / 30;
  clip.favorite = true;
  clip.thumb = "/c/.thumbs/a.jpg";
  clip.game = "Foo";
  clip.moment = "m1";
  std::vector<fs::path> left_out;
  EXPECT_EQ(serialize_clips({clip}, left_out),
            R"([{"path":"/c/a \"b\".mp4","name":"a \"b\"","size":12,"created":1700000000123,)"
            R"("duration":2.033333333333333,"favorite":true,"thumb":"/c/.thumbs/a.jpg","game":"Foo","moment":"m1",)"
            R"("squad_from":null}])");
  EXPECT_TRUE(left_out.empty());
  Clip bad = clip;
  bad.path = "/c/\xff.mp4";
  EXPECT_EQ(serialize_clip(bad).error(), "path contains invalid UTF-8 characters");
  // In a listing the one clip is left out and the others stay.
  EXPECT_EQ(serialize_clips({bad, clip, bad}, left_out), serialize_clips({clip}, left_out));
  // Each unserializable clip is recorded, a duplicate path as often as it occurs.
  EXPECT_EQ(left_out, (std::vector<fs::path>{bad.path, bad.path}));
}

// Creates the files in order, a little apart, so their creation times order them.
void create_in_order(const std::vector<std::pair<fs::path, std::string>>& files) {
  // A "clip" entry becomes a 1.5 s FFmpeg clip; any other kind string is written as the file's
  // content. The 15 ms pause keeps creation times apart.
  for (const auto& [path, kind] : files) {
    fs::create_directories(path.parent_path());
    if (kind == "clip") make_clip(path, 1.5);
    else ASSERT_TRUE(files::write_file_atomic(path, kind));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// The tree covers what the scan skips: a folder two levels down, hidden folders (.thumbs and
// .hidden), Screenshots in any case (but not "Screenshots 2"), .part, .mov and .txt files, a file
// named only .mp4, and a directory named empty.mp4. text.mp4 is listed although it holds no movie,
// and so is the link.
TEST(ClipLibrary, the_scan_lists_the_top_folder_and_one_level_newest_first) {
  TempDir dir;
  fs::path c = dir / "clips";
  create_in_order({
      {c / "top.mp4", "clip"},
      {c / "Foo" / "in game.mp4", "clip"},
      {c / "Foo" / "deeper" / "too deep.mp4", "clip"},
      {c / "Foo" / ".thumbs" / "thumb.mp4", "clip"},
      {c / ".hidden" / "hidden.mp4", "clip"},
      {c / "Screenshots" / "shot.mp4", "clip"},
      {c / "SCREENSHOTS" / "shot2.mp4", "clip"},
      {c / "Screenshots 2" / "listed.mp4", "clip"},
      {c / "upper.MP4", "clip"},
      {c / "text.mp4", "not a movie"},
      {c / "half.mp4.part", "x"},
      {c / ".mp4", "x"},
      {c / "other.mov", "x"},
      {c / "notes.txt", "x"},
  });
  fs::create_directories(c / "empty.mp4");
  fs::create_symlink(c / "top.mp4", c / "link.mp4");

  // Metadata is set by file name before the scan; only top.mp4 gets a thumbnail, so listed.mp4
  // must come back with none.
  ClipStore store = empty_store(dir / "data");
  set_clip_favorite(store, "upper.MP4", true);
  set_clip_game(store, "in game.mp4", "Foo");
  set_clip_squad_tag(store, "listed.mp4", SquadTag{"m1", "Ann"});
  ASSERT_TRUE(make_thumbnail(c / "top.mp4"));

  auto clips = scan_clips(c, store);
  std::vector<std::string> names;
  for (const auto& clip : clips) names.push_back(clip.name);
  // The link reads its target's creation time: the two are equal and keep the order the folder lists them in.
  std::vector<std::string> equal_pair;
  for (const auto& e : fs::directory_iterator(c)) {
    if (e.path().filename() == "top.mp4" || e.path().filename() == "link.mp4") equal_pair.push_back(e.path().stem());
  }
  ASSERT_EQ(equal_pair.size(), 2u);
  // Newest first reverses creation order: text was created last of the listed files, then upper,
  // listed, in game, and top with its link.
  EXPECT_EQ(names, (std::vector<std::string>{"text", "upper", "listed", "in game", equal_pair[0], equal_pair[1]}))
      << ::testing::PrintToString(names);
  for (const auto& clip : clips) {
    // A file that holds no movie is kept with duration 0, not dropped.
    if (clip.name == "text") EXPECT_EQ(clip.duration, 0.0);
    if (clip.name == "top") {
      EXPECT_NEAR(clip.duration, 1.5, 0.1);
      EXPECT_EQ(clip.thumb, c / ".thumbs" / "top.jpg");
      EXPECT_EQ(clip.path, c / "top.mp4");
      EXPECT_EQ(clip.size, fs::file_size(c / "top.mp4"));
    }
    if (clip.name == "upper") EXPECT_TRUE(clip.favorite);
    if (clip.name == "in game") EXPECT_EQ(clip.game, "Foo");
    if (clip.name == "listed") {
      EXPECT_EQ(clip.moment, "m1");
      EXPECT_EQ(clip.squad_from, "Ann");
      EXPECT_FALSE(clip.thumb);
    }
  }
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(scan_clips(dir / "missing", store).empty());
}

// The name holds % and %d, which must come out unchanged in the .jpg name; the log check requires
// the picture to be made in the app. A 320x180 clip gives 640x360, the 16:9 shape kept, and only
// one file is left in .thumbs.
TEST(ClipThumbnails, a_thumbnail_is_640_wide_and_a_percent_in_the_name_is_not_a_pattern) {
  TempDir dir;
  fs::path clip = dir / "50%done %d.mp4";
  make_clip(clip, 2.0);
  LogWatch log;
  auto thumb = make_thumbnail(clip);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_FALSE(log.contains("the ffmpeg program makes it")) << "made in the app: " << log.text();
  EXPECT_EQ(*thumb, dir / ".thumbs" / "50%done %d.jpg");
  auto info = probe(*thumb, {"-show_entries", "stream=width,height"});
  EXPECT_EQ(info["streams"][0]["width"], 640);
  EXPECT_EQ(info["streams"][0]["height"], 360);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".thumbs"), fs::directory_iterator()), 1);
}

TEST(ClipThumbnails, an_existing_thumbnail_is_kept_and_a_failed_one_leaves_nothing) {
  TempDir dir;
  // Something at the thumbnail's path counts as made, even an empty file, and is never looked at again.
  fs::create_directories(dir / ".thumbs");
  ASSERT_TRUE(files::write_file_atomic(dir / ".thumbs" / "kept.jpg", ""));
  EXPECT_EQ(make_thumbnail(dir / "kept.mp4"), dir / ".thumbs" / "kept.jpg");
  EXPECT_EQ(fs::file_size(dir / ".thumbs" / "kept.jpg"), 0u);

  // Shorter than the one second the picture is taken at; not a movie at all.
  make_clip(dir / "short.mp4", 0.5);
  ASSERT_TRUE(files::write_file_atomic(dir / "text.mp4", "text"));
  for (const char* name : {"short.mp4", "text.mp4"}) {
    EXPECT_EQ(make_thumbnail(dir / name).error(), "could not create thumbnail") << name;
  }
  // Neither failure leaves a partial file behind; only the kept thumbnail remains.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / ".thumbs")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept.jpg"});
}

}  // namespace
}  // namespace zembra::testing
