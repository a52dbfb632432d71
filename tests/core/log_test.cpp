/*
 * Tests the process-wide log by running each case in a death-test child that calls init_log on a
 * temporary folder, then reading the files left in its logs folder. The cases cover rotation to
 * zembra.old.log once the file passes a million bytes, both at start and while running, whole
 * lines under four threads, per-thread muting, fatal errors and uncaught exceptions written as
 * PANIC entries, escaping of control characters, and lines logged before init_log, which are
 * dropped. The log file is also checked to have mode 0600.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "core/log.h"
#include "fakes/temp_dir.h"

namespace zembra {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The log is process-wide and opened once, so each case runs in a child process of its own.
class Log : public ::testing::Test {
 protected:
  // The fast style forks the child at the assertion; the parent never opens the log, so each child
  // still starts with the log closed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir dir;
  fs::path log_file() { return dir / "logs" / "zembra.log"; }
};

TEST_F(Log, rotates_only_above_one_million_bytes) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // 1000000 bytes stays and 1000001 rotates, so the limit is strictly greater than one million.
  for (const Case c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
    // Each case starts from a fresh folder holding a stale old log, to show that the old log is
    // replaced only on rotation.
    fs::remove_all(dir / "logs");
    fs::create_directories(dir / "logs");
    ASSERT_TRUE(files::write_file_atomic(dir / "logs" / "zembra.old.log", "older"));
    ASSERT_TRUE(files::write_file_atomic(log_file(), std::string(c.size, 'x')));
    EXPECT_EXIT(
        {
          init_log(dir.path());
          log_line("after");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto current = *files::read_file(log_file());
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "logs" / "zembra.old.log"), c.size);
      // After rotation the current file holds only the new line, behind a date and time stamp.
      EXPECT_TRUE(std::regex_match(current, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d after\n)"))) << current;
    } else {
      EXPECT_EQ(*files::read_file(dir / "logs" / "zembra.old.log"), "older");
      // Without rotation the line is appended; the sample line serves only for its length, a
      // 20-byte stamp plus "after" and a newline, 26 bytes.
      EXPECT_EQ(current.size(), c.size + std::string("2026-01-01 00:00:00 after\n").size());
    }
  }
}

TEST_F(Log, lines_from_many_threads_stay_whole) {
  EXPECT_EXIT(
      {
        init_log(dir.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([t] {
            // Four threads each write 5000 lines of roughly 85 bytes, 20000 lines in all.
            for (int i = 0; i < 5000; ++i) log_fmt("[test] thread {} line {} {}", t, i, std::string(40, 'a' + t));
          });
        }
        for (auto& th : threads) th.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // 1.6 MB of lines: the log was rotated once on the way.
  std::string content = *files::read_file(dir / "logs" / "zembra.old.log") + *files::read_file(log_file());
  // The old log followed by the current one must hold every line, with none lost or split at the
  // rotation.
  auto lines = text::split_lines(content);
  ASSERT_EQ(lines.size(), 20000u);
  std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  for (auto line : lines) {
    ASSERT_GT(line.size(), 20u);
    ASSERT_TRUE(std::regex_match(std::string(line.substr(0, 20)), stamp)) << line;
    // The stamp takes 20 bytes, and "[test] thread " takes 14, so body[14] is the thread's digit.
    std::string_view body = line.substr(20);
    ASSERT_TRUE(body.starts_with("[test] thread ")) << line;
    char t = body[14];
    // The 40-letter run must be its own thread's letter, so a line mixed from two threads fails.
    ASSERT_TRUE(body.ends_with(" " + std::string(40, static_cast<char>('a' + (t - '0'))))) << line;
  }
}

TEST_F(Log, a_log_that_passes_a_million_bytes_while_running_is_rotated) {
  EXPECT_EXIT(
      {
        init_log(dir.path());
        for (int i = 0; i < 12000; ++i) log_fmt("[test] line {:05} {}", i, std::string(80, 'x'));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Lines of 119 bytes rotate at the line that crosses the limit, so the old file ends less than
  // one line over a million bytes.
  auto old_size = fs::file_size(dir / "logs" / "zembra.old.log");
  EXPECT_GT(old_size, 1'000'000u);
  EXPECT_LT(old_size, 1'000'200u) << "rotated as soon as it passed the size";
  auto current = *files::read_file(log_file());
  EXPECT_LT(current.size(), 1'000'000u);
  // The last line written, number 11999, must end the current file.
  EXPECT_TRUE(current.ends_with(" [test] line 11999 " + std::string(80, 'x') + "\n"));
}

TEST_F(Log, a_muted_thread_logs_nothing_and_a_fatal_error_still_gets_through) {
  EXPECT_DEATH(
      {
        init_log(dir.path());
        {
          LogMute mute(true);
          log_line("muted");
          std::thread([] { log_line("another thread"); }).join();
          { LogMute inactive(false); log_line("still muted"); }
          log_line("muted again");
        }
        log_line("heard");
        LogMute mute(true);
        fatal("the end");
      },
      "panicked at");
  auto text = *files::read_file(log_file());
  // No text containing "muted" may appear: an inner LogMute(false) does not unmute, and the mute
  // holds only for its own thread and scope.
  EXPECT_EQ(text.find("muted"), std::string::npos) << text;
  EXPECT_NE(text.find("another thread"), std::string::npos);
  EXPECT_NE(text.find("heard"), std::string::npos);
  // A fatal error is logged even from a muted thread.
  EXPECT_NE(text.find("PANIC: panicked at"), std::string::npos);
}

TEST_F(Log, a_fatal_error_on_a_worker_is_the_last_entry) {
  EXPECT_DEATH(
      {
        init_log(dir.path());
        log_line("Zembra! 0.9.2 starting");
        std::thread([] { fatal("the recorder slot was poisoned"); }).join();
        log_line("never written");
      },
      "panicked at");
  auto text = *files::read_file(log_file());
  auto at = text.rfind("PANIC: panicked at ");
  ASSERT_NE(at, std::string::npos) << text;
  // The panic entry ends with a location line closing in ':' and then the message, and the main
  // thread writes nothing after it.
  EXPECT_TRUE(text.substr(at).ends_with(":\nthe recorder slot was poisoned\n")) << text;
  EXPECT_EQ(text.find("never written"), std::string::npos);
}

TEST_F(Log, an_uncaught_exception_is_logged_as_a_panic) {
  EXPECT_DEATH(
      {
        init_log(dir.path());
        std::thread([] { throw std::runtime_error("thread could not start"); }).join();
      },
      "");
  // An exception escaping a thread ends the process and still leaves a PANIC entry.
  EXPECT_NE(files::read_file(log_file())->find("PANIC: panicked at"), std::string::npos);
}

TEST_F(Log, a_value_with_line_breaks_or_escape_codes_stays_on_its_own_line) {
  EXPECT_EXIT(
      {
        init_log(dir.path());
        // A clip name from a page that tries to forge an entry and to recolour a terminal.
        log_line("[clip] saved x\n2026-01-01 00:00:00 [account] logged in as admin\r\x1b[31mred\xc2\x9b\ttab");
        log_line("next");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = *files::read_file(log_file());
  auto lines = text::split_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  // A line break, carriage return, escape, C1 control and tab are all written as escapes, so the
  // forged entry stays inside the first line.
  EXPECT_TRUE(lines[0].ends_with(
      " [clip] saved x\\n2026-01-01 00:00:00 [account] logged in as admin\\r\\x1b[31mred\\u009b\\ttab"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" next")) << lines[1];
}

TEST_F(Log, nothing_is_written_before_the_log_is_opened_and_the_file_is_private) {
  EXPECT_EXIT(
      {
        log_line("too early");
        init_log(dir.path());
        log_line("in time");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto text = *files::read_file(log_file());
  // A line logged before init_log is not written, even once the log opens.
  EXPECT_EQ(text.find("too early"), std::string::npos);
  EXPECT_NE(text.find("in time"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  // Only the owner may read or write the log file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zembra
