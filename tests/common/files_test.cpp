#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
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
