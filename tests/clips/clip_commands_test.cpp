/*
 * Checks that the clip commands a page sends take only clip files that the library lists inside
 * the clips folder, and that they refuse anything else with a fixed message before any file,
 * favorite or clipboard changes. Each test builds a LibraryApp (named Commands here) and calls the
 * commands directly. The test reads the temporary folder, the clips folder, the app state and a
 * fake desktop whose clipboard and granted files show what a command did. clip_commands gives
 * every path-taking command one shape, so loops can run all of them on the same paths, and tree_of
 * snapshots the files before and after. Tests that change PATH or XDG_DATA_HOME put them back
 * before they end.
 */
#include "clip_test_env.h"
#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "clips/mic_track.h"

#include <algorithm>
#include <functional>
#include <set>

namespace zembra::testing {
namespace {

using Commands = LibraryApp;

// Each path here is outside the clips folder or reaches out of it: absolute and relative files, a
// ".." step, a file link, a folder link, the empty path and the temporary folder itself. Every
// command must give the same refusal for each one.
TEST(ClipCommands, paths_outside_the_clips_folder_are_refused_before_anything_is_touched) {
  Commands c;
  fs::path outside = c.dir / "outside.mp4";
  ASSERT_TRUE(files::write_file_atomic(outside, "not a clip of the library"));
  // link.mp4 sits inside the clips folder but points out of it, so a check on the written path
  // alone would let it through.
  fs::create_symlink(outside, c.clips / "link.mp4");
  // "up" links back to the parent folder, so up/outside.mp4 is spelled under clips but resolves
  // outside.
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
  // After all the refusals, nothing may have changed: no clipboard file, the outside file
  // unaltered, no thumbnail folder beside it, no renamed copy and no favorite recorded.
  EXPECT_FALSE(c.desktop.clipboard_file());
  EXPECT_EQ(read_text(outside), "not a clip of the library");
  EXPECT_FALSE(fs::exists(c.dir / ".thumbs"));
  EXPECT_FALSE(fs::exists(c.dir / "renamed.mp4"));
  c.state.clips.with_locked([](ClipStore& s) { EXPECT_TRUE(s.favorites.empty()); });
}

// A file manager and an opener that do nothing, first on PATH while the object lives: revealing a clip must not
// open a window on the test's display.
struct FakeFileManager {
  // Writes two shell scripts that only exit 0 and makes them executable for the owner. It then
  // puts bin ahead of the saved PATH, so reveal_clip finds these scripts first.
  explicit FakeFileManager(const fs::path& bin) {
    fs::create_directories(bin);
    for (const char* name : {"xdg-open", "gdbus"}) {
      EXPECT_TRUE(files::write_file_atomic(bin / name, "#!/bin/sh\nexit 0\n"));
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  // Restores the PATH saved by the constructor, so the object must outlive every reveal_clip call
  // in its test.
  ~FakeFileManager() { ::setenv("PATH", old_path.c_str(), 1); }
  std::string old_path;
};

// Every command that takes a clip path, called with `path` and the other arguments a page would send.
struct ClipCommand {
  std::string_view name;
  // Takes the app and the clip path and returns the reply text or the error, so commands with
  // different argument lists and reply types can share one loop.
  std::function<Result<std::string>(App, const fs::path&)> run;
};

// Gives a command that answers nothing the reply a page would get: the error passed through, or
// the text null on success, which the missing-clip loop compares against for delete_clip.
Result<std::string> as_reply(Result<void> done) {
  if (!done) return fail(done.error());
  return std::string("null");
}

// Each lambda fixes the other arguments. The trim range of 0.25 to 1.25 seconds lies inside the
// 1.5-second clips the tests make, so trim can succeed on a real clip.
std::vector<ClipCommand> clip_commands() {
  return {
      {"set_favorite", [](App a, const fs::path& p) { return as_reply(set_favorite_command(a, p, true)); }},
      {"reveal_clip", [](App a, const fs::path& p) { return as_reply(reveal_clip_command(a, p)); }},
      {"ensure_thumb", [](App a, const fs::path& p) { return ensure_thumb_command(a, p); }},
      {"clip_has_mic", [](App a, const fs::path& p) { return clip_has_mic_command(a, p); }},
      {"clip_without_mic", [](App a, const fs::path& p) { return clip_without_mic_command(a, p); }},
      {"copy_clip_file", [](App a, const fs::path& p) { return as_reply(copy_clip_file_command(a, p, std::nullopt)); }},
      {"trim_clip", [](App a, const fs::path& p) { return trim_clip_command(a, p, 0.25, 1.25, false, std::nullopt); }},
      {"rename_clip", [](App a, const fs::path& p) { return rename_clip_command(a, p, "renamed"); }},
      {"delete_clip", [](App a, const fs::path& p) { return as_reply(delete_clip_command(a, p)); }},
  };
}

// The names of every file and folder below `root`, to show that a refused command touched nothing.
std::vector<std::string> tree_of(const fs::path& root) {
  // Directory links are listed but not entered, as recursive_directory_iterator does by default.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root));
  // Sorting the relative paths makes two snapshots compare equal whatever order the iterator walks
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

// Each refused path has its expected message. kOutside is used when the path is not a place the
// library lists, and kNotAClip when the path is under clips but is not a clip file.
TEST(ClipCommands, every_clip_command_takes_only_a_clip_file_of_the_library) {
  Commands c;
  fs::path clip = c.clips / "Doom" / "a.mp4";
  make_clip(clip, 1.5);
  ASSERT_TRUE(files::write_file_atomic(c.clips / "notes.txt", "my notes"));
  // fake.mp4 is a folder with a file in it, so a check on the extension alone would take it.
  fs::create_directories(c.clips / "Doom" / "fake.mp4");
  ASSERT_TRUE(files::write_file_atomic(c.clips / "Doom" / "fake.mp4" / "inner.mp4", "in a folder named like a clip"));
  // The 17-character literal keeps its leading NUL, so the string holds the real clip's path, a
  // NUL and then a climb to notes.txt. Code that stopped reading at the NUL would see a real clip.
  const std::string nul_path = (c.clips / "Doom" / "a.mp4").string() + std::string("\0/../../notes.txt", 17);
  const std::string kOutside = "This file is not in the clips folder.";
  const std::string kNotAClip = "This file is not a clip.";
  const struct {
    fs::path path;
    std::string refusal;
  } refused[] = {
      {c.clips, kOutside},                                   // the clips folder itself
      {c.clips / "Doom", kNotAClip},                         // a game folder
      {c.clips / "Doom" / "fake.mp4", kNotAClip},            // a folder with a clip's name
      {c.clips / "notes.txt", kNotAClip},                    // a file that is not a clip
      {c.clips / "notes.txt" / "x.mp4", kNotAClip},          // missing, below a file
      {fs::path(nul_path), kOutside},                        // a NUL inside the path
      {c.clips / "Doom" / ".." / "Doom" / "a.mp4", kOutside},  // "..", even one that comes back
      {c.clips / "Doom" / "fake.mp4" / "inner.mp4", kOutside},  // two levels down: the library never lists it
      {c.clips / ".thumbs" / "a.mp4", kOutside},             // a folder the library does not search
  };
  // Snapshot of the whole temporary folder, so any file made, moved or removed by a refused
  // command shows up in the comparison below.
  auto before = tree_of(c.dir.path());
  for (const auto& command : clip_commands()) {
    for (const auto& r : refused) {
      auto reply = command.run(c.app, r.path);
      EXPECT_FALSE(reply) << command.name << " " << r.path;
      // The message is compared only after a failure, so a path that was wrongly taken is reported
      // once, by the check above.
      if (!reply) EXPECT_EQ(reply.error(), r.refusal) << command.name << " " << r.path;
    }
  }
  EXPECT_EQ(tree_of(c.dir.path()), before) << "a refused command changed a file";
  EXPECT_FALSE(c.desktop.clipboard_file());
  c.state.clips.with_locked([](ClipStore& s) { EXPECT_TRUE(s.favorites.empty()); });

  // A clip that is not there is gone for every command; deleting it is done already.
  for (const auto& command : clip_commands()) {
    // gone.mp4 passes the folder check but does not exist. Every command except delete_clip
    // reports it missing, while delete answers null because the clip is already gone.
    auto reply = command.run(c.app, c.clips / "Doom" / "gone.mp4");
    const std::string expected = command.name == "delete_clip" ? "null" : "the clip no longer exists";
    // Comparing either the value or the error with one expected string covers both outcomes in a
    // single check.
    EXPECT_EQ(reply ? *reply : reply.error(), expected) << command.name;
  }
  c.state.clips.with_locked([](ClipStore& s) { EXPECT_TRUE(s.favorites.empty()); });
}

TEST(ClipCommands, a_link_in_the_library_is_acted_on_as_the_link) {
  Commands c;
  FakeFileManager file_manager(c.dir / "bin");
  fs::path target = c.clips / "Doom" / "a.mp4";
  make_clip(target, 1.5);
  fs::path link = c.clips / "Doom" / "link.mp4";
  fs::create_symlink(target, link);
  for (const auto& command : clip_commands()) {
    // rename and delete would move or remove the link that the other commands still use, so they
    // are checked one at a time after the loop.
    if (command.name == "rename_clip" || command.name == "delete_clip") continue;
    auto reply = command.run(c.app, link);
    // make_clip clips have no separate mic track, so this refusal shows the link got past the path
    // check. Every other command must take the link.
    if (command.name == "clip_without_mic") EXPECT_EQ(reply.error(), "This clip has no separate mic track");
    else EXPECT_TRUE(reply) << command.name << ": " << reply.error();
  }
  // The mark is the link's (and the trimmed copy's), the thumbnail and the trimmed copy lie beside the link, and
  // the clipboard names the link.
  c.state.clips.with_locked([](ClipStore& s) {
    // Favorites are stored by file name alone, as favorites.json shows in a later test, so the set
    // holds names and not paths.
    EXPECT_EQ(s.favorites, (std::set<std::string>{"link (trimmed).mp4", "link.mp4"}));
  });
  EXPECT_TRUE(fs::exists(c.clips / "Doom" / ".thumbs" / "link.jpg"));
  // symlink_status does not follow links, so this proves the trimmed output is a real file and not
  // another link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.clips / "Doom" / "link (trimmed).mp4")));
  EXPECT_EQ(c.desktop.clipboard_file(), link);

  // A rename moves the link, a delete removes it: the clip it points to stays whole.
  const auto target_size = fs::file_size(target);
  ASSERT_TRUE(rename_clip_command(c.app, link, "renamed"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.clips / "Doom" / "renamed.mp4")));
  ASSERT_TRUE(delete_clip_command(c.app, c.clips / "Doom" / "renamed.mp4"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c.clips / "Doom" / "renamed.mp4")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(fs::file_size(target), target_size);

  // A link that leads out of the clips folder, or to nothing, is not a clip of the library.
  fs::path outside = c.dir / "outside.mp4";
  make_clip(outside, 1.5);
  // out.mp4 leads outside and gets the outside refusal; dangling.mp4 points at a missing name
  // inside and gets the same message as a clip that is gone.
  fs::create_symlink(outside, c.clips / "out.mp4");
  fs::create_symlink(c.clips / "nothing.mp4", c.clips / "dangling.mp4");
  for (const auto& command : clip_commands()) {
    EXPECT_EQ(command.run(c.app, c.clips / "out.mp4").error(), "This file is not in the clips folder.") << command.name;
    EXPECT_EQ(command.run(c.app, c.clips / "dangling.mp4").error(), "the clip no longer exists") << command.name;
  }
  EXPECT_TRUE(fs::is_regular_file(outside));
}

TEST(ClipCommands, the_library_lists_exactly_the_clips_the_commands_take) {
  Commands c;
  FakeFileManager file_manager(c.dir / "bin");
  make_clip(c.clips / "Doom" / "inside.mp4", 1.5);
  make_clip(c.dir / "elsewhere" / "outside.mp4", 1.5);
  fs::create_directory_symlink(c.dir / "elsewhere", c.clips / "Away");  // a folder link that leads out
  fs::create_directory_symlink(c.clips / "Doom", c.clips / "Again");    // one that stays inside
  fs::create_symlink(c.dir / "elsewhere" / "outside.mp4", c.clips / "out.mp4");

  std::set<fs::path> listed;
  // Again/inside.mp4 is listed under the link's name, while Away and out.mp4 are left out because
  // they lead out of the folder.
  for (const auto& clip : json::Json::parse(*list_clips_command(c.app))) listed.insert(clip["path"].get<std::string>());
  EXPECT_EQ(listed, (std::set<fs::path>{c.clips / "Doom" / "inside.mp4", c.clips / "Again" / "inside.mp4"}));

  // These commands are expected to succeed on every listed path and leave the files in place.
  // rename and delete would change the paths the loop still uses, and clip_without_mic fails on a
  // clip with no mic track.
  const std::set<std::string_view> quick = {"set_favorite", "reveal_clip", "ensure_thumb", "clip_has_mic",
                                            "copy_clip_file"};
  for (const auto& command : clip_commands()) {
    if (!quick.contains(command.name)) continue;
    for (const auto& path : listed) {
      auto reply = command.run(c.app, path);
      EXPECT_TRUE(reply) << command.name << " " << path << ": " << reply.error();
    }
    for (const auto& path : {c.clips / "Away" / "outside.mp4", c.clips / "out.mp4"}) {
      auto reply = command.run(c.app, path);
      // A path that was taken becomes a string that cannot match, so the failure message shows the
      // command accepted it.
      EXPECT_EQ(reply ? "(taken)" : reply.error(), "This file is not in the clips folder.") << command.name << " " << path;
    }
  }
  // An ensure_thumb that took an outside path would have made a .thumbs folder there.
  EXPECT_FALSE(fs::exists(c.dir / "elsewhere" / ".thumbs"));
}

TEST(ClipCommands, a_file_name_that_is_not_utf8_is_left_out_of_the_list_and_told_once) {
  Commands c;
  LogWatch log;
  make_clip(c.clips / "Doom" / "good.mp4", 1.5);
  // The bytes 0xff and 0xfe never occur in UTF-8, so this name cannot be sent as JSON text.
  fs::path bad = c.clips / "Doom" / "bad\xff\xfe.mp4";
  ASSERT_TRUE(files::write_file_atomic(bad, "a clip with a name from another system"));
  // Listing twice checks that the warning is logged once, not on every listing.
  for (int i = 0; i < 2; ++i) {
    auto listed = list_clips_command(c.app);
    ASSERT_TRUE(listed) << listed.error();
    auto clips = json::Json::parse(*listed);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["name"], "good");
  }
  // The logged path shows each bad byte as U+FFFD, the replacement character.
  const std::string line = "[clips] left out of the library, its name is not valid UTF-8: " +
                           (c.clips / "Doom").string() + "/bad\uFFFD\uFFFD.mp4";
  EXPECT_EQ(log.count(line), 1u) << log.text();
}

TEST(ClipCommands, the_library_commands_work_on_the_clips_folder) {
  Commands c;
  make_clip(c.clips / "Foo" / "a.mp4", 1.5);

  auto thumb = ensure_thumb_command(c.app, c.clips / "Foo" / "a.mp4");
  ASSERT_TRUE(thumb) << thumb.error();
  // The reply is the thumbnail path as a JSON string: under .thumbs beside the clip, with the
  // clip's name and .jpg.
  EXPECT_EQ(*thumb, json::Json((c.clips / "Foo" / ".thumbs" / "a.jpg").string()).dump());

  ASSERT_TRUE(set_favorite_command(c.app, c.clips / "Foo" / "a.mp4", true));
  EXPECT_EQ(read_text(c.state.data_dir / "favorites.json"), R"(["a.mp4"])");

  // After the rename, the favorite mark carries over and the thumbnail follows the new name.
  auto renamed = rename_clip_command(c.app, c.clips / "Foo" / "a.mp4", "Best");
  ASSERT_TRUE(renamed) << renamed.error();
  auto clip = json::Json::parse(*renamed);
  EXPECT_EQ(clip["name"], "Best");
  EXPECT_EQ(clip["favorite"], true);
  EXPECT_EQ(clip["thumb"], (c.clips / "Foo" / ".thumbs" / "Best.jpg").string());

  auto listed = json::Json::parse(*list_clips_command(c.app));
  ASSERT_EQ(listed.size(), 1u);
  // The listed entry must equal the rename reply field for field.
  EXPECT_EQ(listed[0], clip);

  // Deleting a clip that does not exist still succeeds.
  EXPECT_TRUE(delete_clip_command(c.app, c.clips / "gone.mp4"));
  ASSERT_TRUE(delete_clip_command(c.app, c.clips / "Foo" / "Best.mp4"));
  EXPECT_EQ(*list_clips_command(c.app), "[]");
  // Deleting the clip also drops its favorite entry from the saved table.
  EXPECT_EQ(read_text(c.state.data_dir / "favorites.json"), "[]");
}

TEST(ClipCommands, the_editing_commands_answer_the_pages) {
  Commands c;
  // XDG_DATA_HOME is saved so it can be restored at the end. The copy without the mic must land
  // under the folder set here, as checked below.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old_data_home = data_home ? std::optional<std::string>(data_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (c.dir / "local").c_str(), 1);
  fs::path three = c.clips / "Game" / "Match #1.mp4";
  fs::path two = c.clips / "Two.mp4";
  // Going by the checks that follow, the clip with three tracks counts as having a mic and the one
  // with two does not.
  make_tracks_clip(three, 3, 2.0);
  make_tracks_clip(two, 2, 2.0);

  EXPECT_EQ(*clip_has_mic_command(c.app, three), "true");
  EXPECT_EQ(*clip_has_mic_command(c.app, two), "false");

  auto copy = clip_without_mic_command(c.app, three);
  ASSERT_TRUE(copy) << copy.error();
  fs::path copy_path = json::Json::parse(*copy).get<std::string>();
  EXPECT_EQ(copy_path, nomic_copy_path(*nomic_folder(), three));
  EXPECT_TRUE(files::path_within(copy_path, c.dir / "local"));
  // Only the copy without the mic is granted to the desktop.
  EXPECT_EQ(c.desktop.granted_files(), std::vector<fs::path>{copy_path});
  EXPECT_EQ(clip_without_mic_command(c.app, two).error(), "This clip has no separate mic track");

  // The clipboard gets the clip, or its copy without the microphone; a failure leaves it alone.
  ASSERT_TRUE(copy_clip_file_command(c.app, three, std::nullopt));
  EXPECT_EQ(c.desktop.clipboard_file(), three);
  ASSERT_TRUE(copy_clip_file_command(c.app, three, false));
  EXPECT_EQ(c.desktop.clipboard_file(), copy_path);
  // Both failures must leave the copy made above on the clipboard.
  EXPECT_EQ(copy_clip_file_command(c.app, two, false).error(), "This clip has no separate mic track");
  EXPECT_EQ(copy_clip_file_command(c.app, c.clips / "gone.mp4", true).error(), "the clip no longer exists");
  EXPECT_EQ(c.desktop.clipboard_file(), copy_path);

  // Trimming from 0.25 to 1.75 seconds leaves 1.5 seconds. With the last argument false, the
  // trimmed clip keeps one audio stream out of the source's three tracks.
  auto trimmed = trim_clip_command(c.app, three, 0.25, 1.75, false, false);
  ASSERT_TRUE(trimmed) << trimmed.error();
  auto clip = json::Json::parse(*trimmed);
  // " (trimmed)" is added before the extension, and the "#" in the name is kept.
  EXPECT_EQ(clip["path"], (c.clips / "Game" / "Match #1 (trimmed).mp4").string());
  EXPECT_EQ(clip["name"], "Match #1 (trimmed)");
  EXPECT_NEAR(clip["duration"].get<double>(), 1.5, 0.1);
  EXPECT_EQ(audio_stream_count(c.clips / "Game" / "Match #1 (trimmed).mp4"), 1);
  if (old_data_home) ::setenv("XDG_DATA_HOME", old_data_home->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zembra::testing
