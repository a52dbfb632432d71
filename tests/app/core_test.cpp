/*
 * Tests for the app layer: the start-up checks, the tray, global hotkeys, applying settings, the
 * debug report, file modes of the stores, the start-up sweep and the single-instance claim. Each
 * test builds an AppFixture, which gives a temporary folder, an app state and a fake desktop that
 * records notifications, hotkeys, events, autostart calls and the exit code. The test calls the
 * app's functions and then reads their effects back from that fake desktop, the data folder or the
 * live state. A few tests also need real system resources: a private X display (the test is
 * skipped if Xvfb cannot start), loopback TCP, a Unix socket under XDG_RUNTIME_DIR, and forked
 * children that each open their own log.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/apply_settings.h"
#include "app/debug_info.h"
#include "app/entry.h"
#include "app/hotkeys.h"
#include "app/startup.h"
#include "app/tray.h"
#include "build_config.h"
#include "clips/clip_metadata.h"
#include "common/files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "fakes/app_fixture.h"
#include "fakes/discord_fake.h"
#include "fakes/private_display.h"
#include "games/playtime.h"
#include "games/stats.h"
#include "integrations/control.h"
#include "integrations/discord.h"
#include "platform/linux/key_repeat.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "screen/overlay.h"

namespace zembra {
namespace {

using testing::AppFixture;
namespace fs = std::filesystem;

// The table pins the parse rules. Blanks around the number and one leading plus sign are accepted.
// Trailing letters, a minus sign, empty text and a lone plus are rejected. 22000 is the lowest
// build that passes, and the value must fit in an unsigned 32-bit number, so 4294967295 passes and
// 4294967296 fails. Text length is bounded apart from the value: 22631 padded with zeros to 31
// characters passes, but one more zero (32 characters) fails.
TEST(Entry, build_number_check) {
  struct Case {
    const char* text;
    bool passes;
  };
  const Case cases[] = {{"22000", true},     {"21999", false},      {" 22631 ", true}, {"+22631", true},
                        {"\t+22631\n", true}, {"22631a", false},     {"-1", false},     {"", false},
                        {"+", false},        {"4294967296", false}, {"4294967295", true},
                        {"0000000000000000000000000022631", true}, {"00000000000000000000000000022631", false}};
  // The text is printed between quotes so that blanks, tabs and newlines show up in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(build_number_passes(c.text), c.passes) << '"' << c.text << '"';
  EXPECT_EQ(kWindowsCheckText,
            "Zembra! needs Windows 11.\n\nIt uses Windows 11's per-app audio capture to record each app at its own volume.");
}

// With no registry file in the fixture folder the check passes. Once the file holds a
// CurrentBuildNumber of 21999, one below the 22000 floor, the same call fails.
TEST(Entry, the_stand_in_check_passes_without_a_stored_value) {
  AppFixture f;
  EXPECT_TRUE(windows_check_passes());
  std::ofstream(f.dir / "registry.json")
      << R"({"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":{"CurrentBuildNumber":"21999"}})";
  EXPECT_FALSE(windows_check_passes());
}

TEST(Entry, a_registry_file_that_cannot_be_used_is_kept_aside_and_the_start_goes_on) {
  // Ten thousand nested arrays test the parser's depth limit, both at the top level and as the
  // value of an object key. The other cases are malformed text, a top level that is not an object,
  // and three NUL bytes.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string cases[] = {deep, "{\"a\":" + deep + "}", "{oops", "[1,2]", std::string(3, '\0')};
  for (const auto& content : cases) {
    AppFixture f;
    std::ofstream(f.dir / "registry.json") << content;
    // A fresh fixture is built for each case, so every check starts from that case's file alone.
    // The first 20 characters identify the case in a failure.
    EXPECT_TRUE(windows_check_passes()) << content.substr(0, 20);
    EXPECT_FALSE(fs::exists(f.dir / "registry.json"));
    // The bad file is moved aside byte for byte, NUL bytes included, rather than deleted.
    EXPECT_EQ(*files::read_file(f.dir / "registry.json.bad"), content);
    // The store works again from empty.
    ASSERT_TRUE(registry::write_dword("k", "n", 7));
    EXPECT_EQ(registry::read_dword("k", "n"), 7u);
  }
}

// The second call must add nothing: the first call saves tray_hint_shown to settings.json, and the
// notice text uses the hotkey that is set in the live settings.
TEST(Entry, tray_hint_is_shown_once_and_remembered) {
  AppFixture f;
  f.state.settings.with_locked([](Settings& s) { s.hotkey = "Ctrl+F8"; });
  show_tray_hint(f.app);
  show_tray_hint(f.app);
  auto notes = f.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Zembra! is still running");
  EXPECT_EQ(notes[0].second, "It keeps recording in the tray. Press Ctrl+F8 to save a clip.");
  auto saved = parse_settings_json(*files::read_file(f.state.data_dir / "settings.json"));
  EXPECT_TRUE(saved->tray_hint_shown);
}

// The menu has seven entries. The entry at index 2 has an empty id, so it is a separator rather
// than an action.
TEST(Tray, menu_and_start_up_questions) {
  auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].id, "save");
  EXPECT_EQ(items[0].text, "Save replay");
  EXPECT_EQ(items[1].text, "Turn on instant replay");
  EXPECT_EQ(items[2].id, "");
  EXPECT_EQ(items[3].text, "Open Zembra!");
  EXPECT_EQ(items[4].text, "Open clips folder");
  EXPECT_EQ(items[6].text, "Quit");

  // Only the exact argument "--minimized" counts: a different case or an attached value does not.
  EXPECT_TRUE(started_minimized({"/usr/bin/zembra", "--minimized"}));
  EXPECT_FALSE(started_minimized({"/usr/bin/zembra", "--Minimized"}));
  EXPECT_FALSE(started_minimized({"/usr/bin/zembra", "--minimized=1"}));
  EXPECT_FALSE(started_minimized({"/usr/bin/zembra"}));

  AppFixture f;
  fs::create_directories(f.state.data_dir);
  // The marker is taken only once: the call returns true while auto-updated exists and deletes it,
  // so a second start does not see it again.
  EXPECT_FALSE(take_update_marker(f.state.data_dir));
  std::ofstream(f.state.data_dir / "auto-updated") << "";
  EXPECT_TRUE(take_update_marker(f.state.data_dir));
  EXPECT_FALSE(fs::exists(f.state.data_dir / "auto-updated"));
}

// The toast windows on a display, read with xwininfo: the height of each.
std::vector<int> toast_heights(const testing::PrivateDisplay& display) {
  std::vector<int> heights;
  // xwininfo gets up to 10 seconds. If it fails or times out, an empty list comes back, and
  // callers read that as "no toast on screen".
  auto tree = proc::run({.program = "xwininfo", .args = {"-display", display.name(), "-root", "-tree"}},
                        std::chrono::seconds(10));
  if (!tree) return heights;
  for (auto line : text::split_lines(tree->out)) {
    // Only windows whose name and class both read ZembraOverlay count as toasts.
    if (line.find("(\"ZembraOverlay\" \"ZembraOverlay\")") == std::string_view::npos) continue;
    // In a tree line the geometry follows the closing parenthesis and two blanks, as
    // "400x90+10+20". The height is taken after the 'x', and atoi stops at the '+', so this
    // example gives 90.
    auto size = line.substr(line.find(")  ") + 3);
    heights.push_back(std::atoi(std::string(size.substr(size.find('x') + 1)).c_str()));
  }
  return heights;
}

// On a desktop without tray icons the user is told how to reach the app: in a desktop notification, and where the
// desktop refuses those, in the app's own toast, the whole hint on as many lines as it takes, for long enough.
TEST(Tray, the_no_tray_notice_shows_in_the_toast_where_notifications_are_refused) {
  // Without a private X server there is nowhere to look for the toast, so the whole test is
  // skipped rather than failed.
  auto display = testing::PrivateDisplay::start(1280, 720);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  AppFixture told;
  AppFixture refused;
  refused.desktop.notifications_fail = true;
  // The toast counter is read first, so only toasts raised by this test are counted.
  const auto toasts = overlay_generation().load();
  // The probe always reports that no tray host exists, so after the grace time both apps must give
  // the notice.
  tell_when_no_tray(told.app, [] { return false; });
  tell_when_no_tray(refused.app, [] { return false; });
  auto given = [](AppFixture& f) { return f.desktop.notifications().size() == 1; };
  // The wait allows the full tray grace period plus 30 seconds of slack for a slow machine.
  const auto limit = std::chrono::steady_clock::now() + kTrayHostGrace + std::chrono::seconds(30);
  while (!(given(told) && given(refused)) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::pair<std::string, std::string> notice{
      "Zembra! has no tray icon here",
      "It keeps recording in the background. Press F8 to save a clip, and start Zembra! again to open its window."};
  // The fake desktop records a notification even when it refuses it. That is why the refused
  // fixture's list holds the notice too, and the toast counter is what tells the two fixtures
  // apart.
  ASSERT_EQ(told.desktop.notifications(), (std::vector{notice}));
  ASSERT_EQ(refused.desktop.notifications(), (std::vector{notice}));
  EXPECT_EQ(overlay_generation().load(), toasts + 1) << "one toast: for the refused notification only";
  // The toast comes up on the screen, taller than one line of text holds; then it goes, before its screen does.
  std::vector<int> shown;
  // The toast may come up after the notification was attempted, so its window is polled every 20
  // ms until xwininfo lists it.
  while ((shown = toast_heights(*display)).empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_GT(shown[0], 58);
  // Nobody may be looking when it comes (often after an autostart): it is still there 8 s on, where a save's toast
  // is long gone. A reading counts from when it was asked for, so a stalled reading cannot pass for one in time.
  const auto came_up = std::chrono::steady_clock::now();
  auto still_there = came_up;
  for (;;) {
    // The time is taken before xwininfo runs. A reading that takes seconds is then credited with
    // the moment it was started, not the moment it finished.
    const auto asked = std::chrono::steady_clock::now();
    if (toast_heights(*display).empty()) break;
    still_there = asked;
    // The loop stops at the first empty reading or once the toast has stayed 8 seconds, whichever
    // comes first.
    if (still_there - came_up >= std::chrono::seconds(8)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(still_there - came_up, std::chrono::seconds(8)) << "the notice went after "
                                                            << std::chrono::duration<double>(still_there - came_up).count()
                                                            << " s";
  // The test waits for the toast to go before the private display is torn down, with 30 seconds
  // beyond the earlier limit.
  while (!toast_heights(*display).empty() && std::chrono::steady_clock::now() < limit + std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Quit deletes control.json and ends with exit code 0. The second fixture shows that the same
// happens when there is no control.json to delete.
TEST(Tray, quit_removes_control_json_and_exits_with_zero) {
  AppFixture f;
  fs::create_directories(f.state.data_dir);
  std::ofstream(f.state.data_dir / "control.json") << "{}";
  on_tray_menu_event(f.app, "quit");
  EXPECT_FALSE(fs::exists(f.state.data_dir / "control.json"));
  EXPECT_EQ(f.desktop.exit_code(), 0);
  // Without control.json it still ends with 0.
  AppFixture g;
  on_tray_menu_event(g.app, "quit");
  EXPECT_EQ(g.desktop.exit_code(), 0);
}

// Quit closes the control endpoint's door and does not wait for a Discord client that never answers (the
// presence waits up to 5 s for each reply).
TEST(Tray, quit_ends_the_integrations_without_waiting_on_them) {
  AppFixture f;
  fs::create_directories(f.state.data_dir);
  // Starting the endpoint writes control.json, and the listening port is read back from that file.
  start_control_endpoint(f.app, f.state.data_dir, apply_settings_change);
  auto info = json::parse_text(*files::read_file(f.state.data_dir / "control.json"));
  ASSERT_TRUE(info);
  auto port = (*info)["port"].get<std::uint16_t>();

  testing::SocketDir sockets;
  // The fake client accepts frames but never replies, so every request from the presence loop
  // waits for its full reply timeout.
  testing::FakeDiscord discord(sockets.path(), 0, testing::DiscordAnswer::Silent);
  PresenceConfig presence;
  presence.socket_folder = sockets.path();
  presence.client_id = "1234567890123456789";
  start_discord_presence_loop({presence, kPresenceCycle, [] { return std::optional<PresenceGame>({"Apex", 1}); }});
  // Once one frame has arrived, the presence loop is inside such a wait when quit is pressed.
  ASSERT_TRUE(discord.wait_for_frames(1));

  auto asked = std::chrono::steady_clock::now();
  on_tray_menu_event(f.app, "quit");
  // Three seconds is less than the 5-second reply wait, so quit cannot have waited out even one
  // unanswered reply.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(f.desktop.exit_code(), 0);
  // The fake sees its connection closed, so quit also ends the presence loop's socket.
  EXPECT_TRUE(discord.wait_for_closed(1));
  EXPECT_FALSE(fs::exists(f.state.data_dir / "control.json"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting to the recorded port on loopback must fail, which shows the listener was closed and
  // not just that control.json was deleted.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the endpoint still listens";
  ::close(fd);
}

// A key name is trimmed and upper-cased, so "f8" becomes "F8" and "s" becomes "S". Modifiers may
// come in any order but must precede the key. Function keys go up to F24, and a key alone with no
// modifier is allowed. As the cases show, the first three flags of a Hotkey are Ctrl, Alt and
// Shift.
TEST(Hotkeys, parsing) {
  struct Case {
    const char* text;
    bool ok;
    Hotkey expected;
  };
  const Case cases[] = {
      {"F8", true, {false, false, false, false, "F8"}},
      {" f8 ", true, {false, false, false, false, "F8"}},
      {"Ctrl+Shift+S", true, {true, false, true, false, "S"}},
      {"Shift+Ctrl+s", true, {true, false, true, false, "S"}},
      {"Alt+PrintScreen", true, {false, true, false, false, "PrintScreen"}},
      {"Ctrl+1", true, {true, false, false, false, "1"}},
      {"F24", true, {false, false, false, false, "F24"}},
      {"F25", false, {}},
      {"Ctrl+", false, {}},
      {"S+Ctrl", false, {}},
      {"A+B", false, {}},
      {"Ctrl", false, {}},
      {"Hyperspace", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // The parsed value is compared only when the case expects success, so a failed parse produces
    // one message, not two.
    if (parsed && c.ok) EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Hotkeys, registration_skips_empty_and_repeated_keys_and_joins_failures) {
  AppFixture f;
  Settings s = default_settings();
  ASSERT_TRUE(register_hotkeys(f.app, s));
  // The defaults give four distinct keys, one each for save, squad, screenshot and area
  // screenshot.
  EXPECT_EQ(f.desktop.hotkeys().size(), 4u);
  // Print Screen was handed over to us once, with one log line.
  EXPECT_EQ(registry::read_dword("Control Panel\\Keyboard", "PrintScreenKeyForSnippingEnabled"), 0u);

  s.squad_hotkey = "";
  // An empty squad key is skipped, and the screenshot key "f8" is the same key as the save key F8,
  // so only F8 and PrintScreen get registered.
  s.screenshot_hotkey = "f8";
  ASSERT_TRUE(register_hotkeys(f.app, s));
  EXPECT_EQ(f.desktop.hotkeys().size(), 2u);  // F8 once, Print Screen

  s = default_settings();
  s.hotkey = "Ctrl+Shift+S";
  // Modifier order does not matter when two settings are compared, so save and squad share one
  // registration: 3 keys instead of 4.
  s.squad_hotkey = "Shift+Ctrl+S";  // the same key written the other way round
  ASSERT_TRUE(register_hotkeys(f.app, s));
  EXPECT_EQ(f.desktop.hotkeys().size(), 3u);

  s = default_settings();
  s.squad_hotkey = "Bogus";
  s.screenshot_hotkey = "Ctrl+";
  // The fake desktop refuses PrintScreen. This checks that a refusal by the system is reported the
  // same way as a parse error.
  f.desktop.taken_keys = {"PrintScreen"};
  auto failed = register_hotkeys(f.app, s);
  ASSERT_FALSE(failed);
  // Failures are joined in order (squad, screenshot, area), each named by its label, and separated
  // by ". ". Registration is still partial: every key that works stays registered.
  EXPECT_EQ(failed.error(),
            "Squad Clip key \"Bogus\": \"Bogus\" is not a key name. Screenshot key \"Ctrl+\": the key text has an "
            "empty part. Screenshot area key \"PrintScreen\": the key is already taken by another program");
  EXPECT_EQ(f.desktop.hotkeys().size(), 1u);  // F8 still works
  // The settings page finds each reason under its key.
  using Reasons = std::map<std::string, std::string>;
  EXPECT_EQ(f.state.hotkey_errors.copy(),
            (Reasons{{"squad_hotkey", "\"Bogus\" is not a key name"},
                     {"screenshot_hotkey", "the key text has an empty part"},
                     {"snip_hotkey", "the key is already taken by another program"}}));
  // Registered again once the key is free, the reasons go.
  f.desktop.taken_keys.clear();
  // A full successful registration clears the error map.
  ASSERT_TRUE(register_hotkeys(f.app, default_settings()));
  EXPECT_TRUE(f.state.hotkey_errors.copy().empty());
}

TEST(Hotkeys, keys_paused_for_a_capture_come_back_when_the_main_window_goes) {
  AppFixture f;
  ASSERT_TRUE(register_hotkeys(f.app, f.state.settings.copy()));
  // Nothing was paused: a closed window leaves the keys as they are.
  f.desktop.taken_keys = {"F8"};
  on_main_window_destroyed(f.app);
  EXPECT_EQ(f.desktop.hotkeys().size(), 4u);
  f.desktop.taken_keys.clear();

  pause_hotkeys(f.app);
  EXPECT_TRUE(f.desktop.hotkeys().empty());
  // After a pause, the main window closing restores all four keys, so a capture that never resumes
  // cannot leave the user without hotkeys.
  on_main_window_destroyed(f.app);
  EXPECT_EQ(f.desktop.hotkeys().size(), 4u);

  // After an ordinary resume a later close has nothing to do.
  pause_hotkeys(f.app);
  resume_hotkeys(f.app);
  f.desktop.unregister_all_hotkeys();
  on_main_window_destroyed(f.app);
  EXPECT_TRUE(f.desktop.hotkeys().empty());
}

TEST(Hotkeys, each_press_goes_to_its_action_with_the_squad_flag) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* key;
    bool is_press;
    const char* logged;  // "" for nothing
  };
  // With the defaults, F8 saves, F9 is the squad key, F7 takes a screenshot and PrintScreen takes
  // an area screenshot.
  auto defaults = [](Settings&) {};
  // When keys collide, the screenshot action takes a key shared with save, and the squad action
  // takes a key shared with save. A press that matches no other key goes to the save action, as
  // with F9 once the squad key is F10.
  const Case cases[] = {
      {"save key", defaults, "F8", true, "[hotkey] Hotkey pressed"},
      {"squad key", defaults, "F9", true, "[hotkey] Squad Clip key pressed"},
      {"screenshot key", defaults, "F7", true, "[hotkey] Screenshot key pressed"},
      {"area key", defaults, "PrintScreen", true, "[hotkey] Screenshot area key pressed"},
      {"a release", defaults, "F8", false, ""},
      {"the screenshot key before the save key", [](Settings& s) { s.screenshot_hotkey = "f8"; }, "F8", true,
       "[hotkey] Screenshot key pressed"},
      {"squad and save on one key", [](Settings& s) { s.squad_hotkey = "F8"; }, "F8", true,
       "[hotkey] Squad Clip key pressed"},
      {"a squad key with blanks", [](Settings& s) { s.squad_hotkey = " Ctrl+F9 "; }, "Ctrl+F9", true,
       "[hotkey] Squad Clip key pressed"},
      {"a key that is no longer the squad key", [](Settings& s) { s.squad_hotkey = "F10"; }, "F9", true,
       "[hotkey] Hotkey pressed"},
  };
  // One app for all cases. The screenshots aim at a monitor that is not there, so each ends in one notification,
  // without a toast or a sound.
  AppFixture f;
  f.state.settings.with_locked([](Settings& s) {
    // Monitor 99 makes every screenshot fail with a notification. Popups and sound are turned off
    // so that no toast or sound thread is left running.
    s.monitor = 99;
    s.save_popup = false;
    s.clip_sound = "off";
  });
  const Settings initial = f.state.settings.copy();
  std::size_t saves = 0;
  std::size_t screenshots = 0;
  std::size_t areas = 0;
  // Each key's thread tells the user its outcome (the area screenshot by its window, or by a notification when it
  // could not grab the screen) and is then done with the app. The next case forks only after that, so no child
  // starts while a parent thread holds a lock.
  auto snip_failed = [&] { return !f.desktop.windows().contains("snip"); };
  // Saves and screenshots each end in exactly one notification. An area press adds one only when
  // no snip window came up. Here saves is 5 (save, squad and the three cases that act as squad or
  // save), screenshots is 2 and areas is 1.
  auto expected = [&] { return saves + screenshots + (snip_failed() ? areas : 0); };
  // The check waits up to 1000 × 10 ms = 10 s for the notifications to catch up before the next
  // case forks.
  auto settle = [&] {
    for (int i = 0; i < 1000; ++i) {
      auto told = f.desktop.notifications().size();
      if (told >= saves + screenshots && (!snip_failed() || told >= expected())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // The fast style forks straight from this process. The settle wait is what keeps a fork from
  // happening while a worker thread holds a lock.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are reset before each case, so one case's change never leaks into the next.
    f.state.settings.set(initial);
    f.state.settings.with_locked(c.change);
    // The log stays open for the life of a process, so each press is logged by a child of its own.
    fs::path log_home = f.dir / c.name;
    // The child opens a log in a folder named after its case, handles one press and leaves with
    // _Exit, which skips destructors and atexit handlers so the parent's state stays untouched.
    EXPECT_EXIT(
        {
          init_log(log_home);
          on_global_shortcut(f.app, *parse_hotkey(c.key), c.is_press);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A child that logged nothing leaves no file, and that reads as empty text.
    std::string logged = files::read_file(log_home / "logs" / "zembra.log").value_or("");
    on_global_shortcut(f.app, *parse_hotkey(c.key), c.is_press);  // and here, for the outcomes counted below
    std::string hotkey_lines;
    // Each line is cut at "[hotkey]", so any prefix such as a timestamp is left out of the
    // comparison.
    for (const auto& line : text::split_lines(logged)) {
      auto at = line.find("[hotkey]");
      if (at != std::string_view::npos) hotkey_lines += std::string(line.substr(at)) + "\n";
    }
    EXPECT_EQ(hotkey_lines, *c.logged ? std::string(c.logged) + "\n" : "");
    // Any logged press that does not mention Screenshot counts as a save, which includes the squad
    // presses.
    bool saved = *c.logged && std::string_view(c.logged).find("Screenshot") == std::string_view::npos;
    saves += saved ? 1 : 0;
    screenshots += std::string_view(c.logged) == "[hotkey] Screenshot key pressed" ? 1 : 0;
    areas += std::string_view(c.logged) == "[hotkey] Screenshot area key pressed" ? 1 : 0;
    settle();
  }
  auto notes = f.desktop.notifications();
  ASSERT_EQ(notes.size(), expected());
  auto titled = [&](std::string_view title) {
    auto same = [&](const auto& note) { return note.first == title; };
    return static_cast<std::size_t>(std::count_if(notes.begin(), notes.end(), same));
  };
  // Every failed save has the same title, and every other notification must be a screenshot
  // failure.
  EXPECT_EQ(titled("Couldn't save the clip"), saves);
  EXPECT_EQ(titled("Couldn't take the screenshot"), notes.size() - saves);
}

// X11 sends a held key again and again; only a new press may act.
TEST(Hotkeys, a_held_key_is_one_press) {
  struct Event {
    bool press;
    std::uint8_t code;
    std::uint32_t time;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int fresh_presses;
  };
  // A release and a press of the same key at the same time are an auto-repeat. A press with no
  // release in between is also a repeat. Keys are tracked one by one, so a release of key 74 at
  // 200 does not hide a press of key 75 at 200, and two keys held together give 2.
  const Case cases[] = {
      {"auto-repeat as release and press at one time",
       {{true, 74, 100}, {false, 74, 760}, {true, 74, 760}, {false, 74, 800}, {true, 74, 800}, {false, 74, 950}},
       1},
      {"detectable auto-repeat", {{true, 74, 100}, {true, 74, 760}, {true, 74, 800}, {false, 74, 950}}, 1},
      {"two quick presses", {{true, 74, 100}, {false, 74, 150}, {true, 74, 300}, {false, 74, 350}}, 2},
      {"two keys held together",
       {{true, 74, 100}, {true, 75, 120}, {false, 74, 760}, {true, 74, 760}, {false, 75, 780}, {true, 75, 780}},
       2},
      {"a release at the time another key is pressed", {{true, 74, 100}, {false, 74, 200}, {true, 75, 200}}, 2},
  };
  for (const auto& c : cases) {
    // Each case gets a new filter, so no held key carries over from the previous case.
    KeyRepeatFilter filter;
    int fresh = 0;
    for (const auto& e : c.events) {
      if (e.press) {
        fresh += filter.press(e.code, e.time) ? 1 : 0;
      } else {
        filter.release(e.code, e.time);
      }
    }
    EXPECT_EQ(fresh, c.fresh_presses) << c.name;
  }
}

TEST(ApplySettings, an_equal_record_changes_nothing_but_the_file) {
  AppFixture f;
  Settings same = f.state.settings.copy();
  // An equal record is still written to settings.json, but it registers no hotkeys, makes no
  // autostart call and sends no event.
  ASSERT_TRUE(apply_settings(f.app, same));
  EXPECT_TRUE(fs::exists(f.state.data_dir / "settings.json"));
  EXPECT_TRUE(f.desktop.hotkeys().empty());
  EXPECT_TRUE(f.desktop.autostart_calls().empty());
  EXPECT_TRUE(f.desktop.events().empty());
  // Access to the output folder is granted even when nothing changed.
  EXPECT_EQ(f.desktop.granted().back(), same.output_dir);
}

TEST(ApplySettings, effects_follow_what_changed) {
  AppFixture f;
  f.state.encoder.set("x264");
  std::ofstream(f.state.data_dir / "encoder.json") << R"({"encoder": "x264", "environment": ""})";
  Settings next = f.state.settings.copy();
  // The comparison is exact, so a change in letter case alone counts as a change of the hotkey,
  // and all four keys are registered again.
  next.hotkey = "f8";  // differs in case only: still a change
  next.launch_on_startup = false;
  next.encoder = "x264";
  next.app_volumes["game.exe"] = 0.5f;
  ASSERT_TRUE(apply_settings(f.app, next));
  EXPECT_EQ(f.desktop.hotkeys().size(), 4u);
  EXPECT_EQ(f.desktop.autostart_calls(), std::vector<bool>{false});
  EXPECT_FALSE(f.state.encoder.copy());
  // Both the cached encoder and encoder.json are dropped, so the next start chooses the encoder
  // again.
  EXPECT_FALSE(fs::exists(f.state.data_dir / "encoder.json"));  // "auto" again would probe again
  // The new volume reaches the live per-app volume table, not just the saved record.
  EXPECT_FLOAT_EQ(f.state.app_volumes->read().app_volumes.at("game.exe"), 0.5f);
  // With the replay off a recording key starts nothing.
  EXPECT_FALSE(f.state.recorder.with_locked([](auto& r) { return r != nullptr; }));
}

// Once game_folders_sorted is true, a record with false does not reset it, either in memory or in
// the file.
TEST(ApplySettings, game_folders_sorted_never_goes_back) {
  AppFixture f;
  f.state.settings.with_locked([](Settings& s) { s.game_folders_sorted = true; });
  Settings next = f.state.settings.copy();
  next.game_folders_sorted = false;
  ASSERT_TRUE(apply_settings(f.app, next));
  EXPECT_TRUE(f.state.settings.copy().game_folders_sorted);
  EXPECT_TRUE(parse_settings_json(*files::read_file(f.state.data_dir / "settings.json"))->game_folders_sorted);

  // Turning game folders on files the clips and tells the front end, even when nothing moved.
  f.state.settings.with_locked([](Settings& s) { s.game_folders = false; });
  next = f.state.settings.copy();
  next.game_folders = true;
  // Turning game folders on emits exactly one clips-moved event with a null payload.
  ASSERT_TRUE(apply_settings(f.app, next));
  ASSERT_EQ(f.desktop.events().size(), 1u);
  EXPECT_EQ(f.desktop.events()[0].name, "clips-moved");
  EXPECT_EQ(f.desktop.events()[0].payload, "null");
}

TEST(ApplySettings, a_failed_save_changes_nothing) {
  AppFixture f;
  // A directory where settings.json should be makes the save fail with the system's error text.
  fs::create_directories(f.state.data_dir / "settings.json");
  Settings next = f.state.settings.copy();
  next.clip_seconds = 99;
  next.hotkey = "F2";
  auto r = apply_settings(f.app, next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // The save comes before every effect, so a failed save leaves the live settings at their default
  // 30 seconds and registers no hotkey.
  EXPECT_EQ(f.state.settings.copy().clip_seconds, 30u);
  EXPECT_TRUE(f.desktop.hotkeys().empty());
}

TEST(ApplySettings, changes_made_together_are_not_lost) {
  AppFixture f;
  // A toggle from the control endpoint and a save from the front end at the same time.
  std::thread toggle([&] {
    // Twenty toggles bring record_mic back to where it started.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(apply_settings_change(f.app, [](Settings& s) { s.record_mic = !s.record_mic; }));
    }
  });
  for (int i = 0; i < 20; ++i) {
    // 30 + 20 = 50. Any change lost between the two threads would leave clip_seconds below 50 or
    // record_mic on.
    ASSERT_TRUE(apply_settings_change(f.app, [](Settings& s) { s.clip_seconds += 1; }));
  }
  toggle.join();
  Settings live = f.state.settings.copy();
  EXPECT_EQ(live.clip_seconds, 50u);
  EXPECT_FALSE(live.record_mic);
}

TEST(DebugInfo, report_with_the_replay_off) {
  AppFixture f;
  fs::create_directories(f.state.buffer_dir);
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\r\n";
  std::ofstream(f.state.buffer_dir / "ffmpeg.log") << log;
  f.state.last_error.set("Squad Clip key \"F9\": taken");
  std::string report = debug_info(f.app);
  auto lines = text::split_lines(report);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Zembra! 0.9.2");
  EXPECT_EQ(lines[1], system_version_line());
  // With the replay off, the report shows no encoder and a buffer of 0 MB.
  EXPECT_EQ(lines[2], "Recording: false | encoder: - | RAM buffer: 0 MB");
  EXPECT_EQ(lines[3], "Last error: Squad Clip key \"F9\": taken");
  EXPECT_NE(report.find("--- settings ---\n{\n  \"clip_seconds\": 30,"), std::string::npos);
  EXPECT_NE(report.find("--- ffmpeg ---\nline 6\nline 7\n"), std::string::npos);
  EXPECT_EQ(report.find("line 5\n"), std::string::npos);
  // The log section closes the report, and it is empty here because this process opened no log.
  EXPECT_TRUE(report.ends_with("line 25\n\n--- log ---\n\n")) << report.substr(report.size() - 60);
}

TEST(Stores, are_written_for_the_user_alone) {
  AppFixture f;
  fs::path data = f.state.data_dir;
  fs::create_directories(data);
  ASSERT_TRUE(save_settings(data, default_settings()));
  ClipStore store = load_clip_store(data);
  set_clip_favorite(store, "/c/a.mp4", true);
  set_clip_game(store, "/c/a.mp4", "Foo");
  set_clip_squad_tag(store, "/c/a.mp4", SquadTag{"m1", std::nullopt});
  load_lifetime_counters(data, 0);
  load_playtime(data);
  std::uint32_t ticks = 0;
  for (int i = 0; i < 4; ++i) playtime_tick({"Foo"}, std::chrono::system_clock::now(), ticks);
  ASSERT_TRUE(registry::write_dword("Software\\Zembra", "Test", 1));
  for (const fs::path& file : {data / "settings.json", data / "favorites.json", data / "games.json",
                               data / "squad.json", data / "stats.json", data / "playtime.json",
                               registry::store_path()}) {
    // The mode is masked to its permission bits, and each store must be readable and writable by
    // the owner only.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(Startup, unfinished_files_of_an_earlier_run_are_removed_and_nothing_else) {
  AppFixture f;
  const fs::path clips = f.dir / "clips";
  const fs::path data = f.dir / "roaming";
  // These are names the app makes, with some other process's number: part files in the clips
  // folder, in a game folder and in .thumbs, a full-size screenshot, a .new temporary file, and
  // store temporaries that sit in a data folder.
  const std::vector<fs::path> removed = {
      clips / ".save-4242-0.mp4.part",
      clips / "Doom" / ".save-4242-3.mp4.part",
      clips / "Doom" / ".trim-4242-1.part",
      clips / "Doom" / ".thumbs" / ".thumb-4242-2.part",
      clips / ".thumbs" / ".thumb-17-0.part",
      clips / "Screenshots" / ".shot-4242-1.full.png",
      clips / "Screenshots" / ".new-4242-0.tmp",
      data / ".settings.json.4242-0.tmp",
      data / ".favorites.json.17-3.tmp",
  };
  // Kept: names the app does not make, a number that is not numeric, a part file one level deeper
  // than the app writes, a store temporary outside a data folder, this process's own file and a
  // temporary without a number.
  const std::vector<fs::path> kept = {
      clips / "Doom" / "Match.mp4",
      clips / "Doom" / "Match.mp4.part",                 // not a name the app makes
      clips / "Doom" / ".trim-x-1.part",
      clips / "Doom" / "deeper" / ".trim-4242-1.part",   // below where the app writes
      clips / ".settings.json.4242-0.tmp",               // a store's name, but not in a data folder
      clips / "Doom" / (".trim-" + std::to_string(::getpid()) + "-0.part"),  // this run's own
      data / "settings.json",
      data / ".settings.json.tmp",
  };
  for (const auto& group : {removed, kept}) {
    for (const auto& path : group) {
      ASSERT_TRUE(files::create_dirs(path.parent_path()));
      ASSERT_TRUE(files::write_file_atomic(path, "x"));
    }
  }
  // A link with such a name is left alone, and so is what it points to.
  fs::create_symlink(data / "settings.json", clips / "Doom" / ".trim-4242-9.part");

  // The count returned equals the files removed, and a second sweep finds nothing.
  EXPECT_EQ(remove_unfinished_files(clips, {data}), removed.size());
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(clips / "Doom" / ".trim-4242-9.part"));
  EXPECT_EQ(remove_unfinished_files(clips, {data}), 0u);
  // Missing folders are not an error: the sweep simply removes nothing.
  EXPECT_EQ(remove_unfinished_files(f.dir / "missing", {f.dir / "missing too"}), 0u);
}

TEST(SingleInstance, a_client_that_says_nothing_holds_up_no_second_launch) {
  // A runtime folder with a short name: a socket's path has room for 107 bytes.
  const fs::path run = fs::temp_directory_path() / ("zr-" + std::to_string(::getpid()));
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string old_runtime = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  std::atomic<int> shown{0};
  // The first claim keeps the callback that is run when a later launch asks for the window.
  auto first = claim_single_instance([&] { ++shown; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, InstanceRole::First);

  // A client of our user connects and sends nothing, and stays.
  fs::path socket_path = run / (std::string(build::kAppId) + ".socket");
  // This client connects to the instance socket and then never sends a byte.
  proc::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A second launch is still shown, while the silent client is there.
  auto second = claim_single_instance([] {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, InstanceRole::Second);
  for (int i = 0; i < 200 && shown.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shown.load(), 1);
  // The silent client is let go when its time is up.
  pollfd let_go{silent.get(), POLLIN, 0};
  // The server closes the silent connection within 60 seconds. A read of 0 bytes is end of file,
  // not data.
  ASSERT_EQ(::poll(&let_go, 1, 60000), 1) << "the silent client is still held";
  char byte;
  EXPECT_EQ(::read(silent.get(), &byte, 1), 0);
  EXPECT_EQ(shown.load(), 1);
  // The earlier runtime folder is restored, or the variable is removed if it was unset.
  if (old) ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::remove_all(run, ec);
}

}  // namespace
}  // namespace zembra
