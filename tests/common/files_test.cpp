#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/files.h"

namespace fs = std::filesystem;
namespace files = zembra::files;

namespace {
fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("zembra-files-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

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
  EXPECT_EQ(entries, 1);
}

TEST(Files, private_files_are_0600) {
  fs::path file = temp_dir() / "account.bin";
  ASSERT_TRUE(files::write_file_atomic(file, "x", files::Privacy::Private));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, errors_carry_the_system_message_and_number) {
  auto r = files::read_file("/nonexistent/zembra");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  fs::path dir = temp_dir();
  fs::create_directories(dir / "settings.json");
  auto w = files::write_file_atomic(dir / "settings.json", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Is a directory (os error 21)");
}

TEST(Files, a_refused_file_is_kept_beside_the_original) {
  fs::path dir = temp_dir();
  ASSERT_TRUE(files::write_file_atomic(dir / "games.json", "{oops", files::Privacy::Private));
  EXPECT_TRUE(files::keep_refused_copy(dir / "games.json"));
  EXPECT_EQ(*files::read_file(dir / "games.json.bad"), "{oops");
  EXPECT_FALSE(files::keep_refused_copy(dir / "missing.json"));
}

TEST(Files, a_file_larger_than_the_limit_is_refused_unread) {
  fs::path dir = temp_dir();
  ASSERT_TRUE(files::write_file_atomic(dir / "big.json", std::string(200000, ' ')));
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
  EXPECT_EQ(files::confined_path(clips / "link-in.mp4", clips), fs::canonical(clips / "Game" / "a.mp4"));
  fs::remove_all(dir);
}

TEST(Files, new_files_never_replace_one_another) {
  fs::path dir = temp_dir();
  auto name_for = [](int n) { return n == 1 ? std::string("shot.png") : "shot (" + std::to_string(n) + ").png"; };
  std::vector<std::thread> writers;
  std::vector<fs::path> written(6);
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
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
  EXPECT_EQ(*moved, dir / "shot (7).png");
  auto missing = files::write_file_new(dir / "no such folder", "x", name_for);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}
