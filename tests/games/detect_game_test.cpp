/*
 * Tests detect_game, which turns a foreground window into a named application and decides whether
 * it is a game. Each case builds a fake /proc with add_fake_process. Where a version resource
 * matters, it writes a small PE image with write_pe. It then checks the name, the game flag, the
 * pid and the executable path found. Further tests cover windows that give no application, Windows
 * programs under Wine or Proton whose real path comes from argv[0] and the prefix, the path rules
 * on their own, and the separate naming steps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_proc.h"
#include "fakes/pe_image.h"
#include "fakes/temp_dir.h"
#include "games/detect_game.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using foreground::ForegroundWindow;
using testing::FakeProcess;

// The pid the sources treat as the app itself; a window it owns must give no application.
constexpr std::uint32_t kOwnPid = 4242;
// The primary monitor; run_case places a second one, 1280 by 1024, just to its right at x 1920.
const display::Rect kMonitor{0, 0, 1920, 1080};
// A frame well inside the primary monitor, so a case using it is never full screen.
const display::Rect kWindowed{100, 100, 800, 600};

// What a case should find: its name, and whether it counts as a game (false unless a case sets
// it).
struct Expected {
  std::string name;
  bool is_game = false;
};

// One row of the table test; an empty expected means detect_game must give no application at all.
struct Case {
  std::string label;
  std::string exe;                  // the image's path, relative to the fixture folder when it has no "/" at first
  std::string title;
  std::optional<std::u16string> description;  // written as the image's version resource when set
  // Windowed unless the case gives another frame.
  display::Rect frame = kWindowed;
  std::optional<Expected> expected;
};

// Every case runs as pid 1000 in its own fake /proc, the image under the case's own folder.
std::optional<DetectedApp> run_case(const fs::path& root, const Case& c, std::uint32_t pid = 1000) {
  fs::path proc = root / "proc";
  fs::path exe = c.exe.starts_with("/") ? fs::path(c.exe) : root / "disk" / c.exe;
  if (c.description) testing::write_pe(exe, testing::pe_with_description(*c.description));
  // Each case registers pid 1000 under a proc folder of its own, so no two cases share an entry.
  testing::add_fake_process(proc, FakeProcess{.pid = pid, .exe = exe.string(), .argv = {exe.string()}});
  // Two monitors side by side, so covering either one can count as full screen.
  ForegroundWindow window{pid, c.title, c.frame, {kMonitor, display::Rect{1920, 0, 1280, 1024}}};
  // The sources are the case's fake /proc root and the app's own pid.
  return detect_game(window, DetectSources{{proc}, kOwnPid});
}

TEST(DetectGame, names_and_game_test_follow_the_tables) {
  // In these rows a description wins over the title unless it names a launcher, an engine or the
  // Java runtime, equals the stem in any case, or holds only blanks or a tab. A title is cut at
  // its earliest separator and loses trailing version numbers, and past 40 characters the cleaned
  // stem is used instead. The game flag comes from a store's folder, such as Steam or GOG, or from
  // a frame that covers a whole monitor.
  const Case cases[] = {
      // Names from the executable when there is no description and no title.
      {"shipping build", "Foo-Win64-Shipping.exe", "", {}, kWindowed, Expected{"Foo"}},
      {"suffixes cut in turn", "FooClient64.exe", "", {}, kWindowed, Expected{"Foo"}},
      {"a stem that is only a suffix stays", "Client.exe", "", {}, kWindowed, Expected{"Client"}},
      {"digits only", "64.exe", "", {}, kWindowed, Expected{"64"}},
      {"trailing separators go", "Foo_-.exe", "", {}, kWindowed, Expected{"Foo"}},
      {"only .exe and .EXE are cut", "Foo.Exe", "", {}, kWindowed, Expected{"Foo.Exe"}},
      {"a native program", "bin/supertuxkart", "", {}, kWindowed, Expected{"supertuxkart"}},
      // Descriptions.
      {"a description names it", "BarClient64.exe", "Bar - Menu", u"Bar Deluxe", kWindowed, Expected{"Bar Deluxe"}},
      {"a launcher's description is not used", "FooL.exe", "", u"Foo Launcher", kWindowed, Expected{"FooL"}},
      {"an engine's description is not used", "Bar.exe", "Bar Quest", u"Unity Player", kWindowed,
       Expected{"Bar Quest"}},
      {"the Java runtime's description is not used", "javaw.exe", "Minecraft 1.20.4",
       u"Java(TM) Platform SE binary", kWindowed, Expected{"Minecraft"}},
      {"a description equal to the stem is not used", "Foo.exe", "Foo: Remastered", u"FOO", kWindowed,
       Expected{"Foo"}},
      {"a description equal to the cleaned stem is not used", "FooClient.exe", "Foo Online", u"foo", kWindowed,
       Expected{"Foo Online"}},
      {"a blank description falls back", "Baz.exe", "", u"   ", kWindowed, Expected{"Baz"}},
      {"a description with a tab falls back", "Baz.exe", "", u"Baz\tDeluxe", kWindowed, Expected{"Baz"}},
      // Titles.
      {"the first separator ends the title", "x.exe", "Foo Bar - Chapter 2", {}, kWindowed, Expected{"Foo Bar"}},
      {"the earliest separator wins", "x.exe", "Foo: The Sequel (DX12)", {}, kWindowed, Expected{"Foo"}},
      {"em dash", "x.exe", "Foo \u2014 Bar", {}, kWindowed, Expected{"Foo"}},
      {"a version goes", "x.exe", "Foo 1.2.3", {}, kWindowed, Expected{"Foo"}},
      {"versions go one by one", "x.exe", "Foo V1.0 V2.1", {}, kWindowed, Expected{"Foo"}},
      {"no dot, no version", "x.exe", "Foo V2", {}, kWindowed, Expected{"Foo V2"}},
      {"only versions: the head stays", "x.exe", "1.0.4", {}, kWindowed, Expected{"1.0.4"}},
      {"white space inside is one blank", "x.exe", "  Foo \t  Bar  ", {}, kWindowed, Expected{"Foo Bar"}},
      {"41 characters: the stem instead", "FooClient.exe", std::string(41, 'T'), {}, kWindowed, Expected{"Foo"}},
      {"40 characters are kept", "x.exe", std::string(40, 'T'), {}, kWindowed, Expected{std::string(40, 'T')}},
      // Cleaning.
      {"signs go", "x.exe", "Foo\u2122 Bar\u00ae", {}, kWindowed, Expected{"Foo Bar"}},
      {"trailing dots go", "x.exe", "Foo...", {}, kWindowed, Expected{"Foo"}},
      {"file-name characters go", "x.exe", "Fo<o>|?*\"", {}, kWindowed, Expected{"Foo"}},
      {"a 50-character description is cut to 40 and trimmed", "x.exe", "",
       std::u16string(39, u'D') + u" " + std::u16string(10, u'E'), kWindowed, Expected{std::string(39, 'D')}},
      {"only removed characters: none", "Foo.exe", "<>|", {}, kWindowed, std::nullopt},
      {"a stem of removed characters: none", "bin/***", "", {}, kWindowed, std::nullopt},
      // Shell hosts.
      {"the taskbar", "Windows/explorer.exe", "", {}, kMonitor, std::nullopt},
      {"the lock screen in any case", "Windows/LockApp.EXE", "", {}, kMonitor, std::nullopt},
      // The game test.
      {"windowed under a Steam library", ".local/share/Steam/steamapps/common/Foo/Foo.x86_64", "Foo", {}, kWindowed,
       Expected{"Foo", true}},
      {"Steam on Windows paths", "Program Files (x86)/Steam/steamapps/common/Foo/Foo.exe", "", {}, kWindowed,
       Expected{"Foo", true}},
      {"the Epic launcher is no game", "Epic Games/Launcher/Portal/EpicGamesLauncher.exe", "Epic", {}, kMonitor,
       Expected{"Epic", false}},
      {"a GOG game", "GOG Games/Bar/bar", "", {}, kWindowed, Expected{"bar", true}},
      {"a browser in full screen", "Mozilla/firefox.exe", "Video - Firefox", {}, kMonitor, Expected{"Video"}},
      {"a Linux browser, Windows table", "usr/lib/firefox/firefox", "Video", {}, kMonitor, Expected{"Video"}},
      {"a Linux browser, Linux names", "usr/lib/firefox-esr/firefox-esr", "Video", {}, kMonitor,
       Expected{"Video"}},
      {"full screen makes a game", "Games/bar/bar", "Bar", {}, kMonitor, Expected{"Bar", true}},
      {"larger than the monitor counts", "Games/bar/bar", "Bar", {}, display::Rect{-10, -30, 1940, 1120},
       Expected{"Bar", true}},
      {"one pixel short is windowed", "Games/bar/bar", "Bar", {}, display::Rect{0, 0, 1919, 1080}, Expected{"Bar"}},
      {"the second monitor, covered", "Games/bar/bar", "Bar", {}, display::Rect{1920, 0, 1280, 1024},
       Expected{"Bar", true}},
      {"off every monitor", "Games/bar/bar", "Bar", {}, display::Rect{5000, 5000, 1920, 1080}, Expected{"Bar"}},
  };
  testing::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    // Labels every failure below with the case it came from.
    SCOPED_TRACE(c.label);
    // A folder per case, named so that no path rule can see its name.
    fs::path root = dir.path() / std::to_string(++index);
    auto app = run_case(root, c);
    // ASSERT stops at the first presence mismatch; the streamed text shows the name that was
    // found, or "none".
    ASSERT_EQ(app.has_value(), c.expected.has_value()) << (app ? app->name : "none");
    if (!app) continue;
    EXPECT_EQ(app->name, c.expected->name);
    EXPECT_EQ(app->is_game, c.expected->is_game);
    // run_case's default pid.
    EXPECT_EQ(app->pid, 1000u);
    // Every path in the table is relative, so the expected path always lies under the case's disk
    // folder.
    EXPECT_EQ(app->exe_path, (root / "disk" / c.exe).string());
  }
}

TEST(DetectGame, windows_without_an_owner_we_may_name_give_none) {
  testing::TempDir dir;
  fs::path proc = dir / "proc";
  // The app's own process, whose windows must be refused.
  testing::add_fake_process(proc, FakeProcess{.pid = kOwnPid, .exe = "/opt/zembra/zembra"});
  // No exe, so the image cannot be read; the "unreadable" check below expects none even though
  // comm gives a name.
  testing::add_fake_process(proc, FakeProcess{.pid = 7, .exe = "", .comm = "root-owned"});
  DetectSources sources{{proc}, kOwnPid};
  // No foreground window at all.
  EXPECT_FALSE(detect_game(std::nullopt, sources));
  EXPECT_FALSE(detect_game(ForegroundWindow{0, "x", kMonitor, {kMonitor}}, sources)) << "owner unknown";
  EXPECT_FALSE(detect_game(ForegroundWindow{kOwnPid, "Zembra!", kMonitor, {kMonitor}}, sources)) << "our own";
  EXPECT_FALSE(detect_game(ForegroundWindow{7, "x", kMonitor, {kMonitor}}, sources)) << "unreadable";
  // pid 99 has no entry in the fake /proc.
  EXPECT_FALSE(detect_game(ForegroundWindow{99, "x", kMonitor, {kMonitor}}, sources)) << "gone";
  // Without a frame or monitors the application is named but is no game.
  testing::add_fake_process(proc, FakeProcess{.pid = 8, .exe = "/games/bar"});
  // A frame of nullopt means the window's size is unknown, so full screen cannot be shown.
  auto app = detect_game(ForegroundWindow{8, "", std::nullopt, {kMonitor}}, sources);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "bar");
  EXPECT_FALSE(app->is_game);
  // With no monitors, even a frame equal to kMonitor does not make a game.
  EXPECT_FALSE(detect_game(ForegroundWindow{8, "", kMonitor, {}}, sources)->is_game);
}

TEST(DetectGame, windows_programs_under_wine_are_named_from_their_own_path) {
  testing::TempDir dir;
  fs::path proc = dir / "proc";
  fs::path prefix = dir / "pfx";
  // A Wine prefix whose dosdevices/c: links to drive_c, so a C: path maps to a file inside the
  // prefix.
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(prefix / "drive_c");
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::path game = prefix / "drive_c" / "Games" / "Bar" / "BarClient64.exe";
  // The image carries a description, so the mapped cases are named from it rather than from the
  // stem.
  testing::write_pe(game, testing::pe_with_description(u"Bar Deluxe"));
  DetectSources sources{{proc}, kOwnPid};
  // The pid is replaced per case in the loop below.
  ForegroundWindow window{0, "", kWindowed, {kMonitor}};

  struct WineCase {
    std::string label;
    std::string loader;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::optional<std::string> exe_path;
    std::string name;
  };
  // A Z: path; Z: maps to the file system root even where the prefix has no link for it.
  const std::string steam = "Z:\\home\\u\\.steam\\steam\\steamapps\\common\\Baz\\Baz.exe";
  // The Proton case finds pfx inside the folder STEAM_COMPAT_DATA_PATH names, with HOME pointing
  // at a missing folder. An unmapped D: keeps its Windows path and is named Qux from the stem. An
  // argv naming only the loader, or an empty argv, gives none.
  const WineCase cases[] = {
      {"a drive of WINEPREFIX", "/usr/lib/wine/wine64-preloader", {"C:\\Games\\Bar\\BarClient64.exe", "-dx12"},
       {"WINEPREFIX=" + prefix.string()}, game.string(), "Bar Deluxe"},
      {"drive letters in any case, Proton's prefix", "/p/Proton 9.0/files/bin/wine-preloader",
       {"c:/Games/Bar/BarClient64.exe"}, {"STEAM_COMPAT_DATA_PATH=" + dir.path().string(), "HOME=/nowhere"},
       (dir.path() / "pfx" / "drive_c" / "Games" / "Bar" / "BarClient64.exe").string(), "Bar Deluxe"},
      {"Z: is the root without a link", "/usr/bin/wine64", {steam}, {"WINEPREFIX=/nowhere"},
       "/home/u/.steam/steam/steamapps/common/Baz/Baz.exe", "Baz"},
      {"an unmapped drive keeps the Windows path", "/usr/bin/wine", {"D:\\Games\\Qux\\Qux.exe"},
       {"WINEPREFIX=" + prefix.string()}, "D:\\Games\\Qux\\Qux.exe", "Qux"},
      {"never the loader's own path", "/usr/bin/wine64", {"/usr/bin/wine64", "--version"}, {}, std::nullopt, ""},
      {"nor an empty argv[0]", "/p/Proton 9.0/files/bin/wine64-preloader", {}, {}, std::nullopt, ""},
  };
  // Each case takes a fresh pid from 2001 up, since all cases add to one fake /proc.
  std::uint32_t pid = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::add_fake_process(proc, FakeProcess{.pid = ++pid, .exe = c.loader, .argv = c.argv, .env = c.env});
    window.pid = pid;
    auto app = detect_game(window, sources);
    // An empty exe_path means no application is expected.
    ASSERT_EQ(app.has_value(), c.exe_path.has_value());
    if (!app) continue;
    EXPECT_EQ(app->exe_path, *c.exe_path);
    EXPECT_EQ(app->name, c.name);
  }
  // Under Proton's own folder, a process without a usable argv[0] must not count as a game.
  EXPECT_FALSE(processes::image_path(pid, {proc}));
}

TEST(DetectGame, path_rules_see_linux_and_windows_paths_alike) {
  struct PathCase {
    std::string_view path;
    std::optional<bool> game;
  };
  // true or false where a path rule decides, nullopt where no rule matches; a launcher or client
  // under a game store's folder is still false.
  const PathCase cases[] = {
      {"/home/u/.local/share/Steam/steamapps/common/Foo/foo", true},
      {"/home/u/.var/app/com.valvesoftware.Steam/data/Steam/steamapps/common/Foo/foo.exe", true},
      {"/home/u/GOG Games/Bar/start.sh", true},
      {"/home/u/Games/lutris/drive_c/Program Files/Epic Games/Foo/Foo.exe", true},
      {"/home/u/Games/lutris/drive_c/Program Files/Epic Games/Launcher/Portal/x.exe", false},
      {"/home/u/.minecraft/runtime/java/bin/java", true},
      {"C:\\Riot Games\\VALORANT\\live\\VALORANT.exe", true},
      {"C:\\Riot Games\\Riot Client\\RiotClientServices.exe", false},
      {"/usr/bin/Discord", false},
      {"/usr/share/code/code", false},
      {"/usr/bin/mpv", false},
      {"/opt/google/chrome/chrome", false},
      {"/usr/games/supertuxkart", std::nullopt},
      {"/usr/bin/firefox.sh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(game_by_path(c.path), c.game) << c.path;
}

TEST(DetectGame, name_steps) {
  // Suffixes such as Client and 64 are cut one after another, and -WinGDK-Shipping as one piece.
  EXPECT_EQ(cleaned_stem("ShooterClient64"), "Shooter");
  EXPECT_EQ(cleaned_stem("Foo-WinGDK-Shipping"), "Foo");
  EXPECT_EQ(cleaned_stem("foo_X64"), "foo");
  EXPECT_EQ(cleaned_stem("Foo - "), "Foo");
  // A version is dropped only after a head. A title that is only a version stays whole, and a bare
  // "v" or a number with ".." is no version.
  EXPECT_EQ(title_candidate("v1.0"), "v1.0");
  EXPECT_EQ(title_candidate("Foo v"), "Foo v");
  EXPECT_EQ(title_candidate("Foo 1..2 2"), "Foo 1..2 2");
  // A separator before any text leaves nothing, so there is no candidate.
  EXPECT_EQ(title_candidate(" - Foo"), std::nullopt);
  // The version is cut before the 40-character limit is checked, so exactly 40 characters remain.
  EXPECT_EQ(title_candidate(std::string(40, 'x') + " 1.0"), std::string(40, 'x'));
  // The limit counts characters, not bytes: é takes two UTF-8 bytes, yet this 40-character title
  // is kept.
  EXPECT_EQ(title_candidate("\u00e9" + std::string(39, 'x')), "\u00e9" + std::string(39, 'x')) << "characters";
  // Control characters, C0 such as U+0007 and C1 such as U+009F, are removed.
  EXPECT_EQ(clean_name("A\u0007B\u009fC"), "ABC");
  // Blanks and dots alone clean to nothing.
  EXPECT_EQ(clean_name(" . "), std::nullopt);
  // 41 characters are cut to 40, and the trailing blank is then trimmed, leaving 39.
  EXPECT_EQ(clean_name(std::string(39, 'a') + " b"), std::string(39, 'a'));
}

}  // namespace
}  // namespace zembra
