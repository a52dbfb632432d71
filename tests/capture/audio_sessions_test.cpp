/*
 * Tests for the audio-session helpers: building the sorted per-app list from stream owners and a
 * parent table, reading owner process ids strictly from playback streams, keeping the program's
 * own process tree out of listings and captures, and naming processes from /proc data and paths.
 * The build tests compare against a JSON fixture, and the own-tree tests build a fake /proc in a
 * temporary directory. The last two tests read the live test process and a spawned child.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "capture/app_audio.h"
#include "capture/audio_commands.h"
#include "capture/audio_sessions.h"
#include "common/files.h"
#include "common/json.h"
#include "common/spawn.h"
#include "fakes/fake_proc.h"
#include "fakes/temp_dir.h"
#include "platform/processes.h"

namespace {

using namespace zembra;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is resolved from this source file's directory through __FILE__, so the fixtures are
// found from the source tree whatever the working directory is.
fs::path fixture(std::string_view name) { return fs::path(__FILE__).parent_path() / "../fixtures/audio" / name; }

// Decoded fixture: parents maps pid to parent pid, and paths maps pid to image path. Owners come
// in fixture order. Both expected arrays are compared verbatim.
struct ProcessTree {
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  std::unordered_map<std::uint32_t, std::optional<std::string>> paths;
  std::vector<SessionOwner> owners;
  json::Json expected;
  json::Json expected_without_parents;
};

// EXPECT is used instead of ASSERT because gtest's ASSERT macros can only return from void
// functions.
ProcessTree load_tree() {
  auto text = files::read_file(fixture("process_tree.json"));
  EXPECT_TRUE(text) << text.error();
  auto j = json::parse_text(*text);
  EXPECT_TRUE(j) << j.error();
  ProcessTree tree;
  for (const auto& p : (*j)["processes"]) {
    auto pid = p["pid"].get<std::uint32_t>();
    tree.parents[pid] = p["parent"].get<std::uint32_t>();
    // A JSON null path is stored as nullopt, so the lambdas below report no path for it, just as
    // for a pid that is absent.
    tree.paths[pid] = p["path"].is_null() ? std::nullopt : std::optional(p["path"].get<std::string>());
  }
  // Each owner is a two-element array of pid and active flag.
  for (const auto& o : (*j)["owners"]) tree.owners.push_back({o[0].get<std::uint32_t>(), o[1].get<bool>()});
  tree.expected = (*j)["expected"];
  tree.expected_without_parents = (*j)["expected_without_parents"];
  return tree;
}

// Wraps each app in its reply form, so a whole result compares as one compact string and the order
// is checked too.
json::Json as_json(const std::vector<AudioApp>& apps) {
  json::Json out = json::Json::array();
  for (const auto& a : apps) out.push_back(audio_app_json(a));
  return out;
}

TEST(BuildApps, names_one_entry_per_executable_climbed_to_its_topmost_process_and_sorted) {
  auto tree = load_tree();
  ImagePathFn image_path = [&](std::uint32_t pid) -> std::optional<std::string> {
    auto it = tree.paths.find(pid);
    return it == tree.paths.end() ? std::nullopt : it->second;
  };
  auto apps = build_apps(tree.owners, tree.parents, image_path);
  EXPECT_EQ(json::dump_compact(as_json(apps)), json::dump_compact(tree.expected));
}

TEST(BuildApps, without_a_process_table_each_owner_stands_for_itself) {
  auto tree = load_tree();
  ImagePathFn image_path = [&](std::uint32_t pid) -> std::optional<std::string> {
    auto it = tree.paths.find(pid);
    return it == tree.paths.end() ? std::nullopt : it->second;
  };
  // With no parent table there is no climbing, so each owner is named by its own image path.
  auto apps = build_apps(tree.owners, std::nullopt, image_path);
  EXPECT_EQ(json::dump_compact(as_json(apps)), json::dump_compact(tree.expected_without_parents));
}

TEST(BuildApps, the_reply_form_is_compact_with_its_keys_in_order) {
  AudioApp app{4242, "game.exe", "Game \"X\"", true};
  // The expected text pins the key order as pid, exe, name, active and shows the embedded quote
  // escaped.
  EXPECT_EQ(json::dump_compact(audio_app_json(app)), R"({"pid":4242,"exe":"game.exe","name":"Game \"X\"","active":true})");
  EXPECT_EQ(json::dump_compact(as_json({})), "[]");
}

TEST(SessionOwners, read_the_process_id_strictly_and_skip_the_system_and_ourselves) {
  const std::uint32_t self = 777;
  // Each stream is {index, process id text, corked}. Ids that are empty, 0, our own 777,
  // non-numeric, negative, above 4294967295 or prefixed by a space are dropped. Both pid 100
  // streams merge into one owner, which is active because stream 9 is not corked.
  std::vector<audio::PlaybackStream> streams = {
      {1, "100", true},   {2, "", false},   {3, "0", false},  {4, "777", false},        {5, "12a", false},
      {6, "-5", false},   {7, "4294967296", false}, {8, "4294967295", true}, {9, "100", false}, {10, " 9", false},
      {11, "200", true},
  };
  // Owners keep the order of first appearance: 100, 4294967295, 200.
  auto owners = session_owners(streams, self, {});
  // ASSERT stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[0].pid, 100u);
  EXPECT_TRUE(owners[0].active) << "one playing stream makes the process active";
  EXPECT_EQ(owners[1].pid, 4294967295u);
  EXPECT_FALSE(owners[1].active);
  EXPECT_EQ(owners[2].pid, 200u);
  EXPECT_FALSE(owners[2].active);
}

// A fake process table: a launcher (900) with a paused stream, the app (1000) started from it, the app's web
// process (1001) and a helper of that (1002), and a game (950) also started from the launcher; a stream is
// {index, process id, corked}.
struct OwnTree {
  zembra::testing::TempDir dir;
  // proc is declared after dir, so member order builds the temporary directory before the fake
  // /proc root that uses it.
  processes::ProcFs proc{dir / "proc"};
  std::vector<audio::PlaybackStream> streams = {
      {1, "1001", false}, {2, "1002", false}, {3, "1000", false}, {4, "950", false}, {5, "900", true},
  };
  // Pid 1 gets no entry, so every chain climbs to 900 and records 900's parent as 1.
  OwnTree() {
    using zembra::testing::add_fake_process;
    using zembra::testing::FakeProcess;
    add_fake_process(proc.root, FakeProcess{.pid = 900, .exe = "/usr/bin/steam", .parent = 1});
    add_fake_process(proc.root, FakeProcess{.pid = 1000, .exe = "/usr/bin/zembra", .parent = 900});
    add_fake_process(proc.root, FakeProcess{.pid = 1001, .exe = "/usr/lib/webkit/WebKitWebProcess", .parent = 1000});
    add_fake_process(proc.root, FakeProcess{.pid = 1002, .exe = "/usr/bin/helper", .parent = 1001});
    add_fake_process(proc.root, FakeProcess{.pid = 950, .exe = "/games/game", .parent = 900});
  }
};

TEST(OwnProcessTree, the_apps_own_processes_are_never_listed_nor_captured) {
  OwnTree t;
  const std::uint32_t own = 1000;
  // The table covers every stream owner and each ancestor reached in the fake /proc, not only the
  // owners.
  auto parents = ancestor_table(stream_owner_pids(t.streams), t.proc);
  EXPECT_EQ(parents, (ParentTable{{1001, 1000}, {1002, 1001}, {1000, 900}, {950, 900}, {900, 1}}));

  // The volume list and the captures see the launcher and the game only.
  auto owners = session_owners(t.streams, own, parents);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].pid, 950u);
  EXPECT_EQ(owners[1].pid, 900u);

  // The launcher's capture takes the streams of its tree, the game's too while the game has no capture of its
  // own, but never those of the app, which runs below it.
  using Streams = std::map<std::uint32_t, bool>;
  // The map value is the opposite of corked here: stream 4 (not corked) maps to true and stream 5
  // (corked) to false. Streams 1 to 3 are excluded because they belong to our tree under 900.
  EXPECT_EQ(capture_streams(t.streams, 900, {900}, parents, own), (Streams{{4, true}, {5, false}}));
  // Once 950 has its own capture, its stream goes there instead of to the launcher's.
  EXPECT_EQ(capture_streams(t.streams, 900, {900, 950}, parents, own), (Streams{{5, false}}));
  EXPECT_EQ(capture_streams(t.streams, 950, {900, 950}, parents, own), (Streams{{4, true}}));
  // Without the app in the way, the launcher's capture would have taken them.
  EXPECT_EQ(capture_streams(t.streams, 900, {900}, parents, 4242).size(), 5u);
}

TEST(OwnProcessTree, membership_climbs_the_parent_table) {
  // 7 and 8 are each other's parent, so the 7 case shows that climbing a cycle ends with false.
  const ParentTable parents{{1001, 1000}, {1002, 1001}, {1000, 900}, {7, 8}, {8, 7}};
  struct Case {
    std::uint32_t pid;
    bool inside;
  };
  // 900 is an ancestor, not a descendant, and 3 has no entry, so both are outside.
  const Case cases[] = {{1000, true}, {1001, true}, {1002, true}, {900, false}, {3, false}, {7, false}};
  for (const auto& c : cases) EXPECT_EQ(in_process_tree(c.pid, 1000, parents), c.inside) << c.pid;
}

TEST(ProcessNames, stat_lines_are_read_after_the_last_parenthesis) {
  struct Case {
    std::string_view stat;
    std::optional<std::uint32_t> parent;
  };
  // The parent is the second field after the last ')'. In "5 ()) S 3 4" that is 3. A missing
  // field, a missing parenthesis or a negative value gives nullopt.
  const Case cases[] = {
      {"123 (bash) S 45 123 123 0 -1", 45},
      {"7 (a) (b) R 9 7 7", 9},
      {"8 (with space) S 1 0", 1},
      {"5 ()) S 3 4", 3},
      {"6 (x\ny) S 2 1", 2},
      {"9 (x)", std::nullopt},
      {"9 (x) S", std::nullopt},
      {"no parenthesis 1 2", std::nullopt},
      {"10 (x) S -1 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processes::parse_stat_parent(c.stat), c.parent) << c.stat;
}

TEST(ProcessNames, file_names_and_descriptions) {
  struct Case {
    std::string_view path;
    std::string_view file;
    std::string_view description;
  };
  // The file name is cut at the last '/' or '\'. In these cases ".exe" is removed in any case from
  // the backslash paths and leaves "" for "/games/.exe", while "/games/Game.Exe" keeps its suffix.
  const Case cases[] = {
      {"C:\\Games\\Game\\game.exe", "game.exe", "game"},
      {"Z:\\home/u/Game.EXE", "Game.EXE", "Game"},
      {"/games/Game.Exe", "Game.Exe", "Game.Exe"},
      {"/usr/bin/pacat", "pacat", "pacat"},
      {"/games/.exe", ".exe", ""},
      {"solo", "solo", "solo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.file) << c.path;
    EXPECT_EQ(file_description(c.path), c.description) << c.path;
  }
}

TEST(ProcessNames, our_own_image_and_parent_come_from_proc) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto path = process_image_path(self);
  ASSERT_TRUE(path);
  // Our own image path must match the /proc/self/exe link. The parent table must agree with
  // getppid, and pid 0 must yield no path.
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());
  auto table = processes::parent_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at(self), static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(process_image_path(0));
}

TEST(ProcessNames, a_windows_program_under_wine_is_named_by_its_own_path) {
  if (!proc::find_program("bash")) GTEST_SKIP() << "bash is not installed";
  auto dir = fs::temp_directory_path() / ("zembra-wine-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The copied sleep binary takes a wine preloader file name, so the child looks like a program
  // run under wine.
  fs::copy_file("/bin/sleep", dir / "wine64-preloader", fs::copy_options::overwrite_existing);
  // exec -a sets the Windows path as argv[0]. "$0" is the copy's path, and sleep 30 keeps the
  // child alive while it is read.
  auto child = proc::spawn({.program = "bash",
                            .args = {"-c", "exec -a 'C:\\Games\\Game\\Game.exe' \"$0\" 30",
                                     (dir / "wine64-preloader").string()}});
  ASSERT_TRUE(child) << child.error();
  auto pid = static_cast<std::uint32_t>(child->pid());
  std::optional<std::string> path;
  // Polls up to 100 times 20 ms, about 2 s, because the bash exec may not have replaced the image
  // yet when the first read happens.
  for (int i = 0; i < 100; ++i) {
    path = process_image_path(pid);
    if (path && path->starts_with("C:")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(path, "C:\\Games\\Game\\Game.exe");
  // Kills and reaps the child before removing the directory that holds its binary.
  child->signal(SIGKILL);
  child->wait();
  fs::remove_all(dir);
}

}  // namespace
