/*
 * Tests the `zembra::files` helpers against real files in a fresh temporary folder for each test.
 * They cover atomic, concurrent and private writes, the "message (os error N)" error text, and
 * size limits and refusal of non-regular files on read. They also cover keeping or moving aside
 * refused store files under `.bad` names, change detection with stamped reads, confining paths to
 * a folder after links are resolved, collision-free new file names, and file URI encoding. Several
 * tests count a folder's entries afterwards to show that no temporary file was left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/files.h"
#include "fakes/small_tmpfs.h"

namespace fs = std::filesystem;
namespace files = zembra::files;

namespace {
// Names the folder after the process id and the running test so runs and tests do not share it.
// Anything a previous run left is removed first.
fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("zembra-files-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

// Eight writers each write 20 times, alternating 200,000 'a's and 300,000 'b's, while a reader
// keeps reading. A read may fail, but any content it returns must be one whole version, never a
// mix or a truncated file.
TEST(Files, concurrent_atomic_writes_leave_one_whole_content) {
  fs::path dir = temp_dir();
  fs::path file = dir / "store.json";
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(files::write_file_atomic(file, i % 2 ? a : b));
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto content = files::read_file(file);
      if (content) {
        ASSERT_TRUE(*content == a || *content == b) << content->size();
      }
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  // A single entry means every temporary file was renamed into place or removed.
  EXPECT_EQ(entries, 1);
}

TEST(Files, private_files_are_0600) {
  fs::path file = temp_dir() / "account.bin";
  ASSERT_TRUE(files::write_file_atomic(file, "x", files::Privacy::Private));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared, and they must allow the owner alone to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, errors_carry_the_system_message_and_number) {
  auto r = files::read_file("/nonexistent/zembra");
  ASSERT_FALSE(r);
  // Errors carry the system's message followed by the errno value in parentheses.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  fs::path dir = temp_dir();
  fs::create_directories(dir / "settings.json");
  // Writing where a directory stands fails with the directory error instead of replacing it.
  auto w = files::write_file_atomic(dir / "settings.json", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Is a directory (os error 21)");
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(Files, every_refusal_is_kept_under_a_name_of_its_own) {
  fs::path dir = temp_dir();
  fs::path store = dir / "games.json";
  // Each step refuses these bytes; the copy lands under the expected name and earlier copies stay as they were.
  struct Step {
    const char* bytes;
    const char* kept_as;
  };
  // Names run `.bad`, then `.bad.1` to `.bad.4`. Bytes already kept return the existing copy, and
  // once all five names are taken the newest replaces `.bad.4`.
  const Step steps[] = {
      {"{first", "games.json.bad"},
      {"{second", "games.json.bad.1"},
      {"{first", "games.json.bad"},  // already kept: no second copy
      {"{third", "games.json.bad.2"},
      {"{fourth", "games.json.bad.3"},
      {"{fifth", "games.json.bad.4"},
      {"{sixth", "games.json.bad.4"},  // every name taken: the newest replaces the last, the first four stay
  };
  for (const auto& step : steps) {
    auto kept = files::keep_refused_copy(store, step.bytes);
    ASSERT_TRUE(kept) << step.bytes << ": " << kept.error();
    EXPECT_EQ(kept->filename(), step.kept_as) << step.bytes;
    EXPECT_EQ(*files::read_file(*kept), step.bytes);
  }
  EXPECT_EQ(*files::read_file(dir / "games.json.bad"), "{first");
  EXPECT_EQ(*files::read_file(dir / "games.json.bad.1"), "{second");
  EXPECT_EQ(*files::read_file(dir / "games.json.bad.3"), "{fourth");
  // Five names: the store itself is never created, and earlier copies stay in place.
  EXPECT_EQ(names_in(dir).size(), 5u);  // no temporary files left
  struct stat st {};
  // Kept copies are created owner-only, mode 0600.
  ASSERT_EQ(::stat((dir / "games.json.bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(Files, a_refused_file_taken_away_moves_to_the_next_free_name) {
  fs::path dir = temp_dir();
  fs::path store = dir / "registry.json";
  // `.bad` is taken on the first pass, so the second move lands on `.bad.1`, and the store's path
  // is empty after each move.
  for (const char* expected : {"registry.json.bad", "registry.json.bad.1"}) {
    ASSERT_TRUE(files::write_file_atomic(store, expected));
    auto moved = files::move_refused_aside(store);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->filename(), expected);
    EXPECT_EQ(*files::read_file(*moved), expected);
    EXPECT_TRUE(files::nothing_at(store));
  }
  fs::remove_all(dir);
}

TEST(Files, a_copy_that_cannot_be_written_leaves_nothing_behind) {
  fs::path dir = temp_dir();
  // The same check runs on a full and on a read-only small tmpfs. The test is skipped when no such
  // file system can be mounted.
  for (auto state : {zembra::testing::Tmpfs::Full, zembra::testing::Tmpfs::ReadOnly}) {
    auto outcome = zembra::testing::with_small_tmpfs(
        dir, state, [](const fs::path& d) { std::ofstream(d / "games.json") << "{oops"; },
        [&]() -> std::string {
          auto kept = files::keep_refused_copy(dir / "games.json", std::string(8192, 'x'));
          if (kept) return "a copy was reported on a file system that cannot take one";
          auto left = names_in(dir);
          // `.filler` is left out of the comparison, so only `games.json` may remain.
          left.erase(".filler");
          if (left != std::set<std::string>{"games.json"}) return "something was left beside the file";
          return "";
        });
    if (!outcome.mounted) GTEST_SKIP() << "no small tmpfs can be mounted here: " << outcome.report;
    EXPECT_EQ(outcome.report, "");
  }
  fs::remove_all(dir);
}

TEST(Files, only_regular_files_are_read_and_a_fifo_never_blocks) {
  fs::path dir = temp_dir();
  // A FIFO is refused by its type; opening it for reading could block until a writer appears.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    const char* error;
  };
  // FIFOs and device files get the plain refusal, while a folder or missing path gets the system's
  // message.
  const Case cases[] = {
      {dir / "fifo", "it is not a regular file"},
      {dir / "folder", "Is a directory (os error 21)"},
      {"/dev/null", "it is not a regular file"},
      {dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto read = files::read_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error(), c.error) << c.path;
  }
  fs::remove_all(dir);
}

TEST(Files, unchanged_since_notices_every_kind_of_change) {
  fs::path dir = temp_dir();
  fs::path file = dir / "settings.json";
  auto write_in_place = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };

  // A same-size rewrite in place must still count as a change.
  write_in_place("{\"a\":1}");
  auto seen = files::read_file_stamped(file);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(files::unchanged_since(file, *seen));
  write_in_place("{\"a\":2}");  // same size, written in place at once
  EXPECT_FALSE(files::unchanged_since(file, *seen));

  seen = files::read_file_stamped(file);
  // Rewriting the same bytes atomically produces a new file, which also counts as a change.
  ASSERT_TRUE(files::write_file_atomic(file, seen->bytes));  // the same bytes in a new file
  EXPECT_FALSE(files::unchanged_since(file, *seen));

  fs::path absent = dir / "absent.json";
  // An absent file matches a stamp of nothing, but a dangling symlink at that path does not.
  EXPECT_TRUE(files::unchanged_since(absent, std::nullopt));
  fs::create_symlink("nowhere", absent);
  EXPECT_FALSE(files::unchanged_since(absent, std::nullopt));
  fs::remove_all(dir);
}

TEST(Files, a_file_larger_than_the_limit_is_refused_unread) {
  fs::path dir = temp_dir();
  ASSERT_TRUE(files::write_file_atomic(dir / "big.json", std::string(200000, ' ')));
  // The limit includes its own size: 200,000 bytes pass a limit of 200,000 and fail one of
  // 199,999. A limit of 0 refuses even this file.
  EXPECT_EQ(files::read_file(dir / "big.json", 200000)->size(), 200000u);
  EXPECT_EQ(files::read_file(dir / "big.json", 199999).error(), "the file is larger than 199999 bytes");
  EXPECT_EQ(files::read_file(dir / "big.json", 0).error(), "the file is larger than 0 bytes");
}

TEST(Files, confined_paths_stay_inside_their_folder_after_links_are_followed) {
  fs::path dir = temp_dir();
  fs::path clips = dir / "clips";
  fs::create_directories(clips / "Game");
  fs::create_directories(dir / "clips2");
  std::ofstream(clips / "Game" / "a.mp4") << "x";
  std::ofstream(dir / "secret") << "x";
  fs::create_symlink(dir / "secret", clips / "link-out.mp4");
  fs::create_symlink(clips / "Game" / "a.mp4", clips / "link-in.mp4");

  struct Case {
    fs::path path;
    bool inside;
  };
  // Paths are judged after symlinks and `..` are resolved. A path that does not exist yet is
  // judged by its folder, and a relative or empty path is refused.
  const Case cases[] = {
      {clips / "Game" / "a.mp4", true},
      {clips / "Game" / "new.mp4", true},  // not there yet: judged by its folder
      {clips / "link-in.mp4", true},
      {clips / "link-out.mp4", false},
      {clips / ".." / "secret", false},
      {dir / "clips2" / "b.mp4", false},  // a sibling that only starts with the folder's name
      {"relative/a.mp4", false},
      {"", false},
      {clips, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::confined_path(c.path, clips).has_value(), c.inside) << c.path;
  }
  // The confined result is the link's resolved target, not the link's own path.
  EXPECT_EQ(files::confined_path(clips / "link-in.mp4", clips), fs::canonical(clips / "Game" / "a.mp4"));
  fs::remove_all(dir);
}

TEST(Files, new_files_never_replace_one_another) {
  fs::path dir = temp_dir();
  // The first name is "shot.png" and later ones add " (n)".
  auto name_for = [](int n) { return n == 1 ? std::string("shot.png") : "shot (" + std::to_string(n) + ").png"; };
  std::vector<std::thread> writers;
  std::vector<fs::path> written(6);
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      // Each of the six writers gets content of a different length and letter, so reading each
      // returned path back shows that no write replaced another.
      auto path = files::write_file_new(dir, std::string(1000 * (i + 1), static_cast<char>('a' + i)), name_for);
      ASSERT_TRUE(path) << path.error();
      written[static_cast<std::size_t>(i)] = *path;
    });
  }
  for (auto& t : writers) t.join();
  std::set<fs::path> names(written.begin(), written.end());
  EXPECT_EQ(names.size(), 6u);
  EXPECT_TRUE(names.contains(dir / "shot.png"));
  EXPECT_TRUE(names.contains(dir / "shot (6).png"));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(*files::read_file(written[static_cast<std::size_t>(i)]), std::string(1000 * (i + 1), static_cast<char>('a' + i)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6) << "a temporary file was left";

  // A finished file is moved in the same way; a failure names the system's reason.
  std::ofstream(dir / "finished.tmp") << "grab";
  auto moved = files::move_to_new_name(dir / "finished.tmp", dir, name_for);
  ASSERT_TRUE(moved);
  // A move takes the next free name after the six written, "shot (7)".
  EXPECT_EQ(*moved, dir / "shot (7).png");
  auto missing = files::write_file_new(dir / "no such folder", "x", name_for);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST(Files, file_uris_encode_what_a_file_manager_encodes) {
  // Spaces, `#`, `?`, `%`, quotes, backslash and brackets are percent-encoded, and non-ASCII text
  // is encoded byte by byte in UTF-8. Apostrophes, parentheses and `+=,;@:~!$&*` are kept as they
  // are.
  const std::pair<const char*, const char*> cases[] = {
      {"/clips/Match 2026-01-02 10-00-00.mp4", "file:///clips/Match%202026-01-02%2010-00-00.mp4"},
      {"/clips/#1 play?.mp4", "file:///clips/%231%20play%3F.mp4"},
      {"/clips/50%done.mp4", "file:///clips/50%25done.mp4"},
      {"/clips/Ünïcode 🎮.mp4", "file:///clips/%C3%9Cn%C3%AFcode%20%F0%9F%8E%AE.mp4"},
      {"/clips/it's (1) a+b=c,d;e@f:g~h!$&*.mp4", "file:///clips/it's%20(1)%20a+b=c,d;e@f:g~h!$&*.mp4"},
      {"/clips/quote\"back\\slash<>|`{}^[].mp4",
       "file:///clips/quote%22back%5Cslash%3C%3E%7C%60%7B%7D%5E%5B%5D.mp4"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(files::file_uri(path), uri) << path;
}
