#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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
  for (bool keeper : {false, true}) {
    SCOPED_TRACE(keeper ? "below a keeper" : "alone");
    auto r = proc::spawn({.program = "zembra-no-such-program", .keeper = keeper});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    auto d = proc::spawn({.program = "/tmp", .keeper = keeper});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Permission denied (os error 13)");
    // A working folder that cannot be entered fails the start with its cause, before the program runs.
    auto w = proc::spawn({.program = "true", .working_dir = "/nonexistent/zembra", .keeper = keeper});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
  }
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

namespace {

// What arrives on `fd` until its last writer has closed it; none when it is still open after `within`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds within) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = zembra::files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace

TEST(Spawn, a_kept_program_runs_as_asked_and_tells_its_own_end) {
  auto keeper = proc::spawn({.program = "sh",
                             .args = {"-c", "pwd; umask; echo \"$0\"; exit 3", "a b"},
                             .working_dir = "/tmp",
                             .stdout_mode = proc::Stdio::Pipe,
                             .umask = 077,
                             .keeper = true});
  ASSERT_TRUE(keeper) << keeper.error();
  EXPECT_EQ(read_until_closed(keeper->stdout_pipe.get(), 30s), "/tmp\n0077\na b\n");
  auto status = proc::wait_kept_program(*keeper, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  auto keeper_status = keeper->wait_for(30s);
  ASSERT_TRUE(keeper_status) << "the keeper stayed with nothing below it";
  EXPECT_TRUE(keeper_status->success());
}

// What the program leaves (here a daemon: a second fork in a session of its own) stays below the keeper, which
// holds none of the app's descriptors meanwhile: the program's output ends with the program.
TEST(Spawn, a_keeper_takes_in_what_its_program_left_and_stays_until_it_ends) {
  zembra::testing::TempDir dir;
  const auto pid_file = dir / "pid";
  const std::string script = "(setsid sleep 600 >/dev/null & echo $! >\"$0\"); echo left";
  auto keeper = proc::spawn({.program = "sh",
                             .args = {"-c", script, pid_file.string()},
                             .stdout_mode = proc::Stdio::Pipe,
                             .keeper = true});
  ASSERT_TRUE(keeper) << keeper.error();
  auto status = proc::wait_kept_program(*keeper, 30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(status->success());
  auto pid = zembra::files::read_file(pid_file);
  ASSERT_TRUE(pid);
  pid_t daemon = std::stoi(*pid);
  EXPECT_EQ(parent_of(daemon), keeper->pid());
  EXPECT_EQ(read_until_closed(keeper->stdout_pipe.get(), 10s), "left\n");
  EXPECT_FALSE(keeper->try_wait()) << "the keeper went before what its program left";
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(keeper->wait_for(30s)) << "the keeper stayed with nothing below it";
}

TEST(Spawn, waiting_for_a_kept_program_ends_at_the_limit) {
  auto keeper = proc::spawn({.program = "sleep", .args = {"600"}, .keeper = true});
  ASSERT_TRUE(keeper) << keeper.error();
  EXPECT_FALSE(proc::wait_kept_program(*keeper, 200ms));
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

namespace {

// A copy of this test program running one of the SpawnHelper tests below as a stand-in for the app. It does not
// die with the test, which kills it.
proc::Child start_helper(const std::string& helper_test) {
  auto helper = proc::spawn({.program = "/proc/self/exe",
                             .args = {"--gtest_filter=SpawnHelper." + helper_test, "--gtest_also_run_disabled_tests"},
                             .stdout_mode = proc::Stdio::Pipe, .die_with_app = false});
  EXPECT_TRUE(helper) << helper.error();
  return helper ? std::move(*helper) : proc::Child{};
}

// The numbers on the first line the helper writes that starts with `tag` ("PID 12 34"); empty when it wrote none.
std::vector<pid_t> pids_written(proc::Child& helper, const std::string& tag) {
  std::string line;
  char c;
  while (::read(helper.stdout_pipe.get(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with(tag + " ")) break;
    line.clear();
  }
  std::vector<pid_t> pids;
  if (!line.starts_with(tag + " ")) return pids;
  std::istringstream numbers(line.substr(tag.size()));
  for (pid_t pid = 0; numbers >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

TEST(Spawn, children_die_with_the_app) {
  // A helper process spawns a long sleep the way the app does, then is killed: the sleep must go too, also when
  // it runs below a keeper.
  for (std::string helper_test : {"DISABLED_hold_a_child", "DISABLED_hold_a_kept_child"}) {
    SCOPED_TRACE(helper_test);
    auto helper = start_helper(helper_test);
    auto pids = pids_written(helper, "PID");
    ASSERT_EQ(pids.size(), 1u);
    helper.signal(SIGKILL);
    helper.wait();
    EXPECT_TRUE(zembra::testing::process_ends_within(pids[0], 10s));
  }
}

// When the app ends (a logout, a kill) while a kept program runs, the keeper ends everything the program
// gathered before it goes itself: a child in a session of its own and a daemon whose parent went included.
TEST(Spawn, what_a_kept_program_left_dies_with_the_app) {
  auto helper = start_helper("DISABLED_hold_a_kept_program_that_left_processes");
  auto pids = pids_written(helper, "PIDS");
  ASSERT_EQ(pids.size(), 4u) << "the helper did not tell the keeper, its program, and what the program left";
  helper.signal(SIGKILL);
  helper.wait();
  const char* names[] = {"the keeper", "the program", "its child in a session of its own", "its daemon"};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_TRUE(zembra::testing::process_ends_within(pids[i], 30s)) << names[i] << " outlived the app";
  }
}

TEST(SpawnHelper, DISABLED_hold_a_child) {
  std::thread([] {
    auto child = proc::spawn({.program = "sleep", .args = {"60"}});
    std::printf("PID %d\n", child->pid());
    std::fflush(stdout);
    child->wait();
  }).join();
}

TEST(SpawnHelper, DISABLED_hold_a_kept_child) {
  std::fflush(stdout);
  std::thread([] {
    auto keeper = proc::spawn({.program = "sh",
                               .args = {"-c", "echo \"PID $$\"; exec sleep 60"},
                               .stdout_mode = proc::Stdio::Inherit,
                               .keeper = true});
    if (keeper) proc::wait_kept_program(*keeper, 60s);
  }).join();
}

TEST(SpawnHelper, DISABLED_hold_a_kept_program_that_left_processes) {
  std::fflush(stdout);
  // A child in a session of its own, a daemon (a second fork that left for a session of its own, its parent
  // gone), then the program hangs.
  const std::string script =
      "setsid sleep 600 >/dev/null 2>&1 & session=$!\n"
      "daemon=$(setsid sleep 600 >/dev/null 2>&1 & echo $!)\n"
      "echo \"PIDS $PPID $$ $session $daemon\"\n"
      "exec sleep 600\n";
  std::thread([&] {
    auto keeper = proc::spawn({.program = "sh", .args = {"-c", script}, .stdout_mode = proc::Stdio::Inherit,
                               .keeper = true});
    if (keeper) proc::wait_kept_program(*keeper, 600s);
  }).join();
}

namespace {

// What a program started by one kind of start sees of its descriptors, by name. The listing is made by a child of
// the shell, so the descriptor of the listing itself is not among them; the result file appears whole.
std::string descriptors_seen(const std::function<void(const proc::SpawnRequest&)>& start) {
  zembra::testing::TempDir dir;
  const auto listing = dir / "fds";
  const std::string script = "exec >\"$0.part\"; ls /proc/$$/fd; mv \"$0.part\" \"$0\"";
  start({.program = "sh", .args = {"-c", script, listing.string()}});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(listing) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return zembra::files::read_file(listing).value_or("(no listing)");
}

}  // namespace

// Every program the app starts holds only its standard input, output and error, also of the app's descriptors
// that are not close-on-exec (a library's socket or pipe).
TEST(Spawn, a_program_gets_none_of_the_apps_descriptors) {
  proc::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  ASSERT_EQ(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC, 0);
  struct Case {
    std::string kind;
    std::function<void(const proc::SpawnRequest&)> start;
  };
  const std::vector<Case> cases = {
      {"dying with the app",
       [](const proc::SpawnRequest& r) {
         auto child = proc::spawn(r);
         if (child) child->wait();
       }},
      {"outliving the app",
       [](proc::SpawnRequest r) {
         r.die_with_app = false;
         auto child = proc::spawn(r);
         if (child) child->wait();
       }},
      {"launched detached", [](const proc::SpawnRequest& r) { (void)proc::launch_detached(r); }},
      {"below a keeper",
       [](proc::SpawnRequest r) {
         r.keeper = true;
         auto keeper = proc::spawn(r);
         if (keeper) proc::wait_kept_program(*keeper, 30s);
       }},
      {"run to its end", [](const proc::SpawnRequest& r) { (void)proc::run(r, 30s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(descriptors_seen(c.start), "0\n1\n2\n");
  }
}
