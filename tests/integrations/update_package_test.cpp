/*
 * Tests install_package, which unpacks a downloaded tar.gz update into <root>/versions/<version>,
 * runs the new bin/zembra as a start check, and only then points the current link at it. It also
 * tests the helpers that find the install root, check that the root may be written, and remove old
 * versions. Each test builds a fresh InstallFixture with 0.9.2 installed, makes a package from tar
 * entries, and checks the current link, the set of version folders and that nothing appeared
 * outside the root. The check tests use shell scripts as the new program to show that crashes,
 * failures, hangs and leftover processes keep 0.9.2 current and end every process the check
 * started.
 */
#include "integrations/update_package.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/process_end.h"
#include "fakes/temp_dir.h"
#include "integrations/update_support.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::make_package;
using testing::tar_file;
using testing::tar_link;
using testing::tar_program;
using testing::TarEntry;

// What the updater hands over: the downloaded package in a file.
Result<void> install_bytes(const fs::path& root, std::string_view version, std::string_view bytes) {
  // The object package_file returns lives until the end of this statement, so the handle from
  // get() stays valid through the whole install.
  return install_package(root, version, testing::package_file(bytes).get());
}

// <dir>/root/versions/0.9.2/bin/zembra with current pointing at it; <dir>/outside beside the root.
struct InstallFixture {
  // The current link is relative, as the install itself writes it. The outside folder gives every
  // test a place where an escaped entry would show up.
  InstallFixture() {
    fs::create_directories(root / "versions" / "0.9.2" / "bin");
    EXPECT_TRUE(files::write_file_atomic(root / "versions" / "0.9.2" / "bin" / "zembra", "old").has_value());
    fs::create_directory_symlink("versions/0.9.2", root / "current");
    fs::create_directories(dir / "outside");
  }

  // Returns the link's text, not the resolved path, so tests compare against strings like
  // "versions/0.9.2".
  std::string current() { return fs::read_symlink(root / "current").string(); }
  std::set<std::string> versions() {
    std::set<std::string> names;
    // Lists every name, so leftover .tmp folders would show up too.
    for (const auto& entry : fs::directory_iterator(root / "versions")) names.insert(entry.path().filename().string());
    return names;
  }
  // Everything under the test folder outside the root, as relative paths.
  std::set<std::string> outside_root() {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // The root and everything under it count as within, so a clean run finds only "outside".
      if (!files::path_within(entry.path(), root)) found.insert(fs::relative(entry.path(), dir.path()).string());
    }
    return found;
  }

  testing::TempDir dir;
  fs::path root = dir / "root";
};

TEST(UpdatePackage, a_package_is_unpacked_beside_the_old_version_and_current_moves) {
  InstallFixture f;
  // The package has a "./" entry, a link inside bin, a link to a folder that the test reads
  // through, and an empty folder with its own mode.
  std::string package = make_package({
      {"./", AE_IFDIR, "", "", 0755},
      tar_program("#!/bin/sh\necho 0.9.3\n"),
      tar_file("share/zembra/readme.txt", "hello"),
      tar_link("bin/zembra-link", "zembra"),
      tar_link("lib", "share/zembra"),
      {"empty", AE_IFDIR, "", "", 0700},
  });
  ASSERT_TRUE(install_bytes(f.root, "0.9.3", package).has_value());

  EXPECT_EQ(f.current(), "versions/0.9.3");
  EXPECT_EQ(f.versions(), (std::set<std::string>{"0.9.2", "0.9.3"}));
  fs::path program = f.root / "current" / "bin" / "zembra";
  EXPECT_EQ(files::read_file(program).value_or(""), "#!/bin/sh\necho 0.9.3\n");
  // The program keeps its owner execute bit from the tar entry.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Reads through the lib link, so the relative link to share/zembra must resolve inside the new
  // version.
  EXPECT_EQ(files::read_file(f.root / "current" / "lib" / "readme.txt").value_or(""), "hello");
  // The old version stays until the new one has started.
  EXPECT_EQ(files::read_file(f.root / "versions" / "0.9.2" / "bin" / "zembra").value_or(""), "old");
  // No current.new link is left once current has moved.
  EXPECT_FALSE(fs::exists(f.root / "current.new"));
}

TEST(UpdatePackage, modes_keep_only_the_usual_bits) {
  InstallFixture f;
  // The mode 06777 asks for set-user-id, set-group-id, and read, write and execute for everyone.
  std::string package = make_package({tar_program(), {"bin/helper", AE_IFREG, "x", "", 06777}});
  ASSERT_TRUE(install_bytes(f.root, "0.9.3", package).has_value());
  struct stat st{};
  ASSERT_EQ(::stat((f.root / "versions" / "0.9.3" / "bin" / "helper").c_str(), &st), 0);
  // Only 0755 survives: the two special bits are dropped, along with group and other write.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(UpdatePackage, hostile_or_broken_packages_change_nothing) {
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // An escape is caught whether it comes from the entry name, from a link target, or from a link
  // resolved through another link. For example, "up" points at "here/.." where "here" is ".",
  // which leads one folder above the package.
  const std::vector<Case> cases = {
      {"a parent name", {tar_program(), tar_file("../evil", "x")}, "the package's entry \"../evil\" leads outside its folder"},
      {"a parent name that climbs further", {tar_file("../../outside/evil", "x"), tar_program()},
       "the package's entry \"../../outside/evil\" leads outside its folder"},
      {"an absolute name", {tar_program(), tar_file("/tmp/evil", "x")}, "the package's entry \"/tmp/evil\" is an absolute path"},
      {"a link to an absolute path", {tar_program(), tar_link("etc", "/etc")}, "the package's link \"etc\" points outside its folder"},
      {"a link that climbs out", {tar_program(), tar_link("bin/out", "../../../outside")},
       "the package's link \"bin/out\" points outside its folder"},
      {"a link whose real target climbs out",
       {tar_program(), tar_link("here", "."), tar_link("up", "here/..")}, "the package's link \"up\" points outside its folder"},
      {"a file written through a link", {tar_link("data", "bin"), tar_program(), tar_file("data/evil", "x")},
       "the package's entry \"data/evil\" passes through a link or a file"},
      {"a hard link", {tar_program(), {"bin/hard", 0, "", "bin/zembra"}}, "the package's entry \"bin/hard\" is a hard link"},
      {"a device", {tar_program(), {"dev/null", AE_IFCHR, "", ""}},
       "the package's entry \"dev/null\" is a device or another special file"},
      {"a named pipe", {tar_program(), {"fifo", AE_IFIFO, "", ""}},
       "the package's entry \"fifo\" is a device or another special file"},
      {"the same file twice", {tar_program(), tar_program()}, "the package holds \"bin/zembra\" twice"},
      {"no program", {tar_file("bin/other", "x", 0755)}, "the package holds no program bin/zembra"},
      {"a program that cannot run", {tar_file("bin/zembra", "x", 0644)}, "the package holds no program bin/zembra"},
  };
  // Each case gets a fresh fixture. After any refusal, current still points at 0.9.2, no 0.9.3
  // folder or leftover remains, and only outside exists beside the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    auto installed = install_bytes(f.root, "0.9.3", make_package(c.entries));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(f.current(), "versions/0.9.2");
    EXPECT_EQ(f.versions(), std::set<std::string>{"0.9.2"});
    EXPECT_EQ(f.outside_root(), (std::set<std::string>{"outside"}));
  }
}

TEST(UpdatePackage, bytes_that_are_not_a_tar_gz_or_are_cut_short_change_nothing) {
  // The cut keeps the first half of a valid package, so reading starts well and then runs out.
  // Both kinds of bad bytes give an error beginning "the package is".
  std::string whole = make_package({tar_program(), tar_file("data", std::string(200000, 'z'))});
  for (const std::string& bytes : {std::string("not an archive at all"), whole.substr(0, whole.size() / 2)}) {
    InstallFixture f;
    auto installed = install_bytes(f.root, "0.9.3", bytes);
    ASSERT_FALSE(installed.has_value()) << bytes.size() << " of " << whole.size();
    EXPECT_TRUE(installed.error().starts_with("the package is")) << installed.error();
    EXPECT_EQ(f.current(), "versions/0.9.2");
    EXPECT_EQ(f.versions(), std::set<std::string>{"0.9.2"});
  }
}

TEST(UpdatePackage, leftovers_of_a_failed_install_do_not_stand_in_the_way) {
  InstallFixture f;
  // These are the leftovers of an earlier try: a .tmp folder, a 0.9.3 folder holding stale
  // content, and a current.new link to the old version.
  fs::create_directories(f.root / "versions" / "0.9.3.tmp" / "bin");
  fs::create_directories(f.root / "versions" / "0.9.3" / "stale");
  fs::create_symlink("versions/0.9.2", f.root / "current.new");
  ASSERT_TRUE(install_bytes(f.root, "0.9.3", make_package({tar_program()})).has_value());
  EXPECT_EQ(f.current(), "versions/0.9.3");
  EXPECT_EQ(f.versions(), (std::set<std::string>{"0.9.2", "0.9.3"}));
  // The earlier 0.9.3 folder is replaced as a whole, not merged into.
  EXPECT_FALSE(fs::exists(f.root / "versions" / "0.9.3" / "stale"));
}

TEST(UpdatePackage, a_current_that_is_a_folder_or_an_unusable_version_is_refused) {
  InstallFixture f;
  // A real folder named current is refused, with its full path in the message.
  fs::remove(f.root / "current");
  fs::create_directory(f.root / "current");
  auto refused = install_bytes(f.root, "0.9.3", make_package({tar_program()}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (f.root / "current").string() + " is not a link to a version");

  InstallFixture g;
  // An empty name, parent names, a slash, a pre-release suffix and a leading dot are each refused.
  // No folder appears inside or outside the root.
  for (std::string_view version : {"", "..", "../x", "1.0/..", "0.9.3-beta", ".9"}) {
    auto bad = install_bytes(g.root, version, make_package({tar_program()}));
    ASSERT_FALSE(bad.has_value()) << version;
  }
  EXPECT_EQ(g.versions(), std::set<std::string>{"0.9.2"});
  EXPECT_EQ(g.outside_root(), (std::set<std::string>{"outside"}));
}

TEST(UpdatePackage, a_first_install_makes_current) {
  testing::TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root);
  // With no current link and no versions folder yet, the install makes both.
  ASSERT_TRUE(install_bytes(root, "1.0.0", make_package({tar_program()})).has_value());
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.0");
}

TEST(UpdatePackage, the_install_root_is_found_from_the_running_program) {
  // The root is whatever precedes versions/<version>/bin/zembra.
  EXPECT_EQ(find_install_root("/opt/zembra/versions/0.9.2/bin/zembra").value(), "/opt/zembra");
  // A build tree, a system path, a bare name, a path with no version part and one without bin are
  // each refused, with the same message naming the path.
  for (const char* elsewhere : {"/work/build/debug/src/zembra", "/usr/bin/zembra", "zembra", "/versions/bin/zembra",
                                "/opt/zembra/versions/0.9.2/zembra"}) {
    auto root = find_install_root(elsewhere);
    ASSERT_FALSE(root.has_value()) << elsewhere;
    EXPECT_EQ(root.error(), fmt::format("this copy of Zembra! cannot update itself; install the new version the way "
                                        "this one was installed (it runs from {}, not from "
                                        "<folder>/versions/<version>/bin/zembra)",
                                        elsewhere));
  }
}

TEST(UpdatePackage, a_root_the_app_may_not_change_is_not_usable) {
  InstallFixture f;
  EXPECT_TRUE(check_install_root_writable(f.root).has_value());
  // /proc/self takes no new entries, whoever asks (the tests may run as root, who may write to any mode).
  auto refused = check_install_root_writable("/proc/self");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Zembra! may not change its own folder /proc/self, so it cannot update itself; install "
                             "the new version the way this one was installed");
}

TEST(UpdatePackage, a_new_program_that_does_not_start_is_never_chosen) {
  struct Case {
    std::string what;
    std::string program;
    std::string why;
  };
  // The check runs the new program with --version. The third script exits 9 unless that is its
  // only argument, yet the install passes.
  const std::vector<Case> cases = {
      {"it crashes", "#!/bin/sh\nkill -SEGV $$\n", "it crashed (SIGSEGV)"},
      {"it fails", "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n", "it ended with status 127"},
      {"it wants the check's argument", "#!/bin/sh\n[ \"$*\" = --version ] || exit 9\n", ""},
      {"it cannot be run at all", "#!/nonexistent/interpreter\n",
       "it could not be started: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    auto installed = install_bytes(f.root, "0.9.3", make_package({tar_program(c.program)}));
    // An empty reason marks the case where the check passes and current moves.
    if (c.why.empty()) {
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(f.current(), "versions/0.9.3");
      continue;
    }
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "the new version did not start on this computer (" + c.why + "), so this version stays installed");
    EXPECT_EQ(f.current(), "versions/0.9.2");
    EXPECT_EQ(f.versions(), std::set<std::string>{"0.9.2"});
  }
}

// A check that hangs is ended at its limit together with what the new program started: nothing of it runs on
// beside the app.
TEST(UpdatePackage, a_new_program_whose_check_hangs_is_ended_with_its_children) {
  InstallFixture f;
  const fs::path pid_file = f.dir / "child.pid";
  const std::string program = "#!/bin/sh\nsleep 600 &\necho $! >'" + pid_file.string() + "'\nwait\n";
  // The fourth argument sets the check's time limit, which appears as "5 s" in the error.
  auto installed = install_package(f.root, "0.9.3", testing::package_file(make_package({tar_program(program)})).get(),
                                   std::chrono::seconds(5));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "the new version did not start on this computer (it did not finish within 5 s), so "
                               "this version stays installed");
  EXPECT_EQ(f.current(), "versions/0.9.2");
  auto pid = files::read_file(pid_file);
  ASSERT_TRUE(pid.has_value()) << "the check did not start its child within the limit";
  // Allows 10 s for the background sleep to end after the install has returned.
  EXPECT_TRUE(testing::process_ends_within(std::stoi(*pid), std::chrono::seconds(10))) << "sleep 600 outlived the check";
}

// Whatever the check started ends with it, also what moved to a session of its own or outlived its parent,
// whether the check ends at its limit or with the program.
TEST(UpdatePackage, nothing_the_check_started_outlives_it) {
  struct Case {
    std::string what;
    std::string script;                  // after "#!/bin/sh"; {0} is where its processes leave their numbers
    std::vector<std::string> processes;  // the files they leave there
    std::string why;                     // "" when the check passes
  };
  // The first case leaves one child in its group and one in a new session. The second ends well
  // but leaves a daemon, so even a passing check ends what it started. The third crashes and
  // leaves a daemon.
  const std::vector<Case> cases = {
      {"it hangs beside children in its group and in a session of their own",
       "setsid sleep 600 & echo $! >'{0}/session'\nsleep 600 & echo $! >'{0}/group'\necho $$ >'{0}/program'\nwait\n",
       {"session", "group", "program"}, "it did not finish within 5 s"},
      {"it ends at once and leaves a daemon", "(setsid sleep 600 & echo $! >'{0}/daemon')\nexit 0\n", {"daemon"}, ""},
      {"it crashes and leaves a daemon", "(setsid sleep 600 & echo $! >'{0}/daemon')\nkill -SEGV $$\n", {"daemon"},
       "it crashed (SIGSEGV)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    const fs::path pids = f.dir / "pids";
    fs::create_directory(pids);
    // fmt::runtime is needed because the script is not a compile-time string; {0} becomes the pids
    // folder.
    const std::string program = "#!/bin/sh\n" + fmt::format(fmt::runtime(c.script), pids.string());
    auto installed = install_package(f.root, "0.9.3", testing::package_file(make_package({tar_program(program)})).get(),
                                     std::chrono::seconds(5));
    if (c.why.empty()) {
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(f.current(), "versions/0.9.3");
    } else {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(),
                "the new version did not start on this computer (" + c.why + "), so this version stays installed");
    }
    // Every recorded process must end within 10 s, whichever way the check ended.
    for (const auto& name : c.processes) {
      auto pid = files::read_file(pids / name);
      ASSERT_TRUE(pid.has_value() && !pid->empty()) << "the check did not start " << name << " within the limit";
      EXPECT_TRUE(testing::process_ends_within(std::stoi(*pid), std::chrono::seconds(10)))
          << name << " outlived the check";
    }
  }
}

// A new program that leaves a child in a session of its own and a daemon, then hangs; {0} is where it leaves the
// numbers of the keeper above it, itself and those two, and then "ready".
constexpr std::string_view kHangingProgram =
    "#!/bin/sh\n"
    "echo $PPID >'{0}/keeper'\n"
    "setsid sleep 600 >/dev/null 2>&1 & echo $! >'{0}/session'\n"
    "(setsid sleep 600 >/dev/null 2>&1 & echo $! >'{0}/daemon')\n"
    "echo $$ >'{0}/program'\n"
    ": >'{0}/ready'\n"
    "exec sleep 600\n";

// The app can end while the check runs (a logout, a kill): whatever the check started ends with it too, also what
// moved to a session of its own or outlived its parent. The version it unpacked stays for the next start to remove.
TEST(UpdatePackage, nothing_the_check_started_outlives_the_app) {
  InstallFixture f;
  const fs::path pids = f.dir / "pids";
  fs::create_directory(pids);
  // Runs this test binary again with only the disabled helper below selected. The root and the pid
  // folder are passed to it through the environment.
  auto app = proc::spawn({.program = "/proc/self/exe",
                          .args = {"--gtest_filter=UpdatePackageHelper.DISABLED_check_a_program_that_hangs",
                                   "--gtest_also_run_disabled_tests"},
                          .die_with_app = false,
                          .extra_env = {"ZEMBRA_TEST_ROOT=" + f.root.string(), "ZEMBRA_TEST_PIDS=" + pids.string()}});
  ASSERT_TRUE(app) << app.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for up to 60 s. The script writes ready only after the other four pid files,
  // so once ready exists all of them do.
  while (!fs::exists(pids / "ready") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pids / "ready")) << "the check did not start the new program";
  // SIGKILL cannot be caught, so the helper runs none of its own cleanup, and the processes must
  // end anyway.
  app->signal(SIGKILL);
  app->wait();
  // keeper is the new program's parent, recorded from its $PPID.
  for (std::string name : {"keeper", "program", "session", "daemon"}) {
    auto pid = files::read_file(pids / name);
    ASSERT_TRUE(pid.has_value() && !pid->empty()) << name;
    EXPECT_TRUE(testing::process_ends_within(std::stoi(*pid), std::chrono::seconds(30))) << name << " outlived the app";
  }
  // current still names the old version after the app was killed in the middle of the check.
  EXPECT_EQ(f.current(), "versions/0.9.2");
}

// The app for the test above: it installs a package whose program hangs, until it is killed.
TEST(UpdatePackageHelper, DISABLED_check_a_program_that_hangs) {
  // The paths come from the test above; run alone without them, the helper fails here.
  const char* root = std::getenv("ZEMBRA_TEST_ROOT");
  const char* pids = std::getenv("ZEMBRA_TEST_PIDS");
  ASSERT_TRUE(root && pids);
  const std::string program = fmt::format(fmt::runtime(kHangingProgram), pids);
  (void)install_package(root, "0.9.3", testing::package_file(make_package({tar_program(program)})).get(),
                        std::chrono::seconds(600));
}

TEST(UpdatePackage, old_versions_go_once_the_new_one_runs) {
  InstallFixture f;
  ASSERT_TRUE(install_bytes(f.root, "0.9.3", make_package({tar_program()})).has_value());
  // Adds leftovers of other kinds: an older version, a .tmp folder and a current.new link.
  fs::create_directories(f.root / "versions" / "0.9.1" / "bin");
  fs::create_directories(f.root / "versions" / "0.9.4.tmp");
  fs::create_symlink("versions/0.9.2", f.root / "current.new");

  // Started from an older folder by hand: that one stays too.
  remove_old_versions(f.root, f.root / "versions" / "0.9.1");
  EXPECT_EQ(f.versions(), (std::set<std::string>{"0.9.1", "0.9.3"}));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(f.root / "current.new")));

  // Running from the current version leaves only that one.
  remove_old_versions(f.root, f.root / "versions" / "0.9.3");
  EXPECT_EQ(f.versions(), std::set<std::string>{"0.9.3"});
  EXPECT_EQ(f.current(), "versions/0.9.3");
}

}  // namespace
}  // namespace zembra
