#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/spawn.h"
#include "fakes/process_end.h"
#include "fakes/temp_dir.h"

namespace proc = zembra::proc;
using namespace std::chrono_literals;

TEST(Spawn, arguments_reach_the_child_untouched_by_any_shell) {
  auto out = proc::run({.program = "printf", .args = {"%s|", "a b", "$(id)", "'q'", ";", "*"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out, "a b|$(id)|'q'|;|*|");
}

TEST(Spawn, working_folder_pipes_and_exit_codes) {
  auto out = proc::run({.program = "sh", .args = {"-c", "pwd; echo err >&2; exit 3"}, .working_dir = "/tmp"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/tmp\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
}

TEST(Spawn, a_child_gets_its_own_file_creation_mask_and_default_sigpipe) {
  proc::ignore_sigpipe();
  auto out = proc::run({.program = "sh", .args = {"-c", "umask; trap"}, .umask = 077});
  ASSERT_TRUE(out);
  // The app ignores SIGPIPE for itself; a child must not inherit that (a shell lists ignored signals in trap).
  EXPECT_EQ(out->out, "0077\n");
}

TEST(Spawn, a_missing_program_is_an_error_value) {
  auto r = proc::spawn({.program = "zembra-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto d = proc::spawn({.program = "/tmp"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Permission denied (os error 13)");
  // A working folder that cannot be entered fails the start with its cause, before the program runs.
  auto w = proc::spawn({.program = "true", .working_dir = "/nonexistent/zembra"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, a_run_that_takes_too_long_is_ended) {
  auto r = proc::run({.program = "sleep", .args = {"30"}}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
}

// What a child started that holds its output open (or would outlive the app) ends with it at the limit.
TEST(Spawn, a_run_that_takes_too_long_is_ended_with_what_it_started) {
  zembra::testing::TempDir dir;
  const auto pid_file = dir / "pid";
  auto r = proc::run({.program = "sh", .args = {"-c", "sleep 600 & echo $! >\"$0\"; wait", pid_file.string()}}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
  auto pid = zembra::files::read_file(pid_file);
  ASSERT_TRUE(pid) << "the shell did not start its child within the limit";
  EXPECT_TRUE(zembra::testing::process_ends_within(std::stoi(*pid), 10s)) << "sleep 600 outlived the run";
}

TEST(Spawn, a_child_started_from_a_short_lived_thread_outlives_that_thread) {
  proc::Child child;
  std::thread([&] { child = *proc::spawn({.program = "sleep", .args = {"30"}}); }).join();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(child.try_wait());
  child.signal(SIGKILL);
  EXPECT_FALSE(child.wait().exited);
}

TEST(Spawn, pipes_are_not_inherited_by_other_children) {
  proc::ignore_sigpipe();
  auto cat = proc::spawn({.program = "cat", .stdin_mode = proc::Stdio::Pipe});
  ASSERT_TRUE(cat);
  // A second child must not hold the first one's stdin open, or closing it would never end cat.
  auto other = proc::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  cat->stdin_pipe.reset();
  EXPECT_TRUE(cat->wait_for(2s));
}

TEST(Spawn, children_die_with_the_app) {
  // A helper process spawns a long sleep the way the app does, then is killed: the sleep must go too.
  auto helper = proc::spawn({.program = "/proc/self/exe",
                             .args = {"--gtest_filter=SpawnHelper.DISABLED_hold_a_child", "--gtest_also_run_disabled_tests"},
                             .stdout_mode = proc::Stdio::Pipe, .die_with_app = false});
  ASSERT_TRUE(helper);
  std::string pid_text;
  char c;
  while (::read(helper->stdout_pipe.get(), &c, 1) == 1) {
    if (c == '\n' && pid_text.starts_with("PID ")) break;
    if (c == '\n') pid_text.clear();
    else pid_text += c;
  }
  ASSERT_TRUE(pid_text.starts_with("PID ")) << pid_text;
  pid_t grandchild = std::stoi(pid_text.substr(4));
  helper->signal(SIGKILL);
  helper->wait();
  EXPECT_TRUE(zembra::testing::process_ends_within(grandchild, 2s));
}

TEST(SpawnHelper, DISABLED_hold_a_child) {
  std::thread([] {
    auto child = proc::spawn({.program = "sleep", .args = {"60"}});
    std::printf("PID %d\n", child->pid());
    std::fflush(stdout);
    child->wait();
  }).join();
}
