/*
 * Tests the command dispatcher and the bridge routing against an AppFixture that stands in for the
 * app, its state and its desktop. Each test sends commands by name, with JSON arguments or a raw
 * body, and checks three things: the kind and exact text of the one reply, the effects on
 * settings, the clip store and files, and the programs that would have been started. deliver wraps
 * dispatch_command with a reply callback that keeps the first reply and fails the test on any
 * later one, so every command is also checked to answer once. SetUp puts fake xdg-open and gdbus
 * scripts first on PATH; each appends its name and arguments to a file that launched() reads back.
 * bridge and the dialog lambda go through handle_bridge_call instead, where a per-window, per-page
 * grant decides what may run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "build_config.h"
#include "clips/clip_metadata.h"
#include "clips/mic_track.h"
#include "clips/thumbnail.h"
#include "core/clip_store.h"
#include "core/log.h"
#include "integrations/updater.h"
#include "fakes/app_fixture.h"
#include "online/service.h"
#include "platform/folders.h"
#include "screen/display.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using json::Json;

// State shared by deliver and its reply callback, held through a shared_ptr so that a reply
// arriving after deliver has timed out and returned still writes into live objects.
struct Outcome {
  // Counts every call of the reply callback; fetch_add returns the old count, so exactly one
  // caller sees 0 and fulfils the promise even if two replies race.
  std::atomic<int> replies{0};
  // Fulfilled once with the first reply; setting a promise a second time would throw, which is why
  // the counter guards it.
  std::promise<Reply> first;
};

// Dispatches and returns the reply (or nullopt when the name is no command); fails the test on a second reply.
std::optional<Reply> deliver(App app, Invocation inv, std::chrono::seconds limit) {
  // Created before dispatch so the callback can capture it; the callback may run on another
  // thread, now or later.
  auto outcome = std::make_shared<Outcome>();
  auto future = outcome->first.get_future();
  // Captures the shared_ptr by value, keeping Outcome alive for as long as the dispatcher holds
  // the callback.
  inv.reply = [outcome](Reply r) {
    if (outcome->replies.fetch_add(1) == 0) outcome->first.set_value(std::move(r));
    else ADD_FAILURE() << "a second reply";
  };
  // A false return means the name is no command; no reply will come, so nothing waits.
  if (!dispatch_command(app, std::move(inv))) return std::nullopt;
  // A command that never answers fails the test, but an engaged error reply is returned so callers
  // that dereference the result keep running.
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return Reply::error("no reply");
  }
  return future.get();
}

// Builds a JSON-argument invocation; args_json must be text that parse_args accepts, because its
// result is dereferenced unchecked (a bare array such as "[1]" is accepted and later reported as a
// missing key).
std::optional<Reply> call(App app, std::string name, std::string args_json = "{}", std::string window = "main",
                          std::chrono::seconds limit = 10s) {
  Invocation inv;
  inv.name = std::move(name);
  inv.window = std::move(window);
  inv.args = *json::parse_args(args_json);
  // Every call shares deliver's single-reply check and timeout.
  return deliver(app, std::move(inv), limit);
}

// A call with a raw body, as the page sends a finished area screenshot.
std::optional<Reply> call_raw(App app, std::string name, std::string body, std::map<std::string, std::string> headers) {
  // Only the name, raw body and headers are set; args stay at Invocation's default, so the command
  // has to read the body itself.
  Invocation inv;
  inv.name = std::move(name);
  inv.raw_body = std::move(body);
  inv.headers = std::move(headers);
  return deliver(app, std::move(inv), 10s);
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may open a real file manager or browser; what would have been opened is written down.
    bin_ = fixture.dir / "bin";
    std::filesystem::create_directories(bin_);
    // An unset PATH is saved as empty text, so TearDown puts back an empty PATH in that case
    // rather than an unset one.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // Both fakes are the same script; each appends one line "<program name> <all arguments>" to
    // launched_file. fmt replaces only the {} with the log path and leaves the shell's %s alone.
    // The path sits in single quotes, so it must not contain one.
    for (const char* fake : {"xdg-open", "gdbus"}) {
      auto script = bin_ / fake;
      std::FILE* f = std::fopen(script.c_str(), "w");
      std::fputs(fmt::format("#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> '{}'\n",
                             launched_file().string()).c_str(), f);
      std::fclose(f);
      // owner_all gives read, write and execute to the owner alone, which is enough for the shell
      // to run the script through PATH.
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
  }
  // Restores PATH so later tests and the process see the original search path.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::filesystem::path launched_file() const { return fixture.dir / "launched"; }
  // The programs started so far, one "program arguments" line each, in sorted order.
  std::vector<std::string> launched() const {
    std::vector<std::string> lines;
    std::ifstream in(launched_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Waits until `count` programs were started, then a moment more in which no other may follow.
  std::vector<std::string> launched_after(std::size_t count) const {
    // Polls at most 200 × 50 ms = 10 s; with count 0 the loop exits at once and only the settle
    // wait below remains.
    for (int i = 0; i < 200 && launched().size() < count; ++i) std::this_thread::sleep_for(50ms);
    // This settle time is what lets a caller check that no extra program followed the expected
    // ones.
    std::this_thread::sleep_for(300ms);
    return launched();
  }

  // Supplies app, state, desktop and dir; dir also holds the fake bin folder and the launch log.
  testing::AppFixture fixture;
  std::filesystem::path bin_;
  std::string old_path_;
};

// Lookup is an exact byte match: a case change, a trailing space, one byte short or long, the
// empty name and names of 7, 21, 22 and 25 bytes are all refused.
TEST_F(Dispatcher, names_match_exactly) {
  EXPECT_TRUE(call(fixture.app, "get_status"));
  for (const char* other : {"Get_status", "get_status ", "get_statu", "get_statuss", "", "abcdefg",
                            "a_name_of_twenty_one_", "a_name_of_twenty_two__", "a_command_name_of_25_bytes"}) {
    // An empty optional means dispatch_command refused the name, so no reply was awaited.
    EXPECT_FALSE(call(fixture.app, other)) << other;
    EXPECT_FALSE(is_command(other)) << other;
  }
  // The not-found text embeds the name as given.
  EXPECT_EQ(command_not_found("get_statu"), "Command get_statu not found");
}

TEST_F(Dispatcher, argument_errors_have_the_bridge_texts) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Each error is "invalid args `<key>` for command `<name>`: " followed by the reason. A float
  // such as 30.0 is refused for an unsigned field, and a NUL inside a path is refused before any
  // file is touched.
  const Case cases[] = {
      {"set_settings", "{}",
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"set_settings", R"({"settings":{"clip_seconds":30.0}})",
       "invalid args `settings` for command `set_settings`: invalid type: floating point `30.0`, expected u32"},
      {"set_settings", R"({"settings":null})",
       "invalid args `settings` for command `set_settings`: invalid type: null, expected struct Settings"},
      {"open_url", R"({"url":5})", "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"reveal_clip", R"({"path":null})",
       "invalid args `path` for command `reveal_clip`: invalid type: null, expected path string"},
      {"set_app_volume", R"({"exe":null,"volume":"1"})",
       "invalid args `volume` for command `set_app_volume`: invalid type: string \"1\", expected f32"},
      {"copy_text", "[1]", "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
      // The system would read a path only up to a NUL, and act on another file than the one named.
      {"delete_clip", R"({"path":"/clips/a.mp4\u0000/../../notes.txt"})",
       "invalid args `path` for command `delete_clip`: a path cannot hold a NUL character"},
      {"play_test_sound", R"({"sound":"custom","path":"/a.wav\u0000x","volume":1})",
       "invalid args `path` for command `play_test_sound`: a path cannot hold a NUL character"},
  };
  for (const auto& c : cases) {
    auto reply = call(fixture.app, c.command, c.args);
    ASSERT_TRUE(reply) << c.command;
    // Argument errors come back as Error replies, not as JSON.
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.command;
    EXPECT_EQ(reply->body, c.error) << c.command;
  }
  // An integer is a float where a float is asked for, and members nobody asks for change nothing.
  auto volume = call(fixture.app, "set_app_volume", R"({"volume":1,"unused":true})");
  EXPECT_EQ(volume->kind, Reply::Kind::Json) << volume->body;
  EXPECT_EQ(volume->body, "null");
}

TEST_F(Dispatcher, every_command_given_nothing_answers_exactly_once) {
  // A monitor that does not exist makes a start fail at once instead of recording.
  fixture.state.settings.with_locked([](Settings& s) { s.monitor = 99; });
  // The online commands find nothing listening; account_login is left out, as it waits minutes for the browser.
  set_service_base("http://127.0.0.1:9");
  const char* names[] = {
      "get_status", "get_settings", "set_settings", "start_recording", "stop_recording", "save_clip", "list_clips",
      "set_favorite", "ensure_thumb", "delete_clip", "rename_clip", "open_clips_folder", "open_screenshots_folder",
      "reveal_clip", "copy_clip_file", "trim_clip", "split_screen_clip", "clip_has_mic", "clip_without_mic",
      "app_version", "take_just_updated", "list_monitors", "debug_info", "open_log_folder", "play_test_sound",
      "list_clip_sounds", "list_audio_apps", "list_mics", "set_app_volume", "reset_app_volume", "pending_update",
      "check_for_update", "install_update", "account_me", "account_unlink", "account_set_profile",
      "account_google_available", "account_logout", "account_shares", "delete_share", "share_clip", "feed_get",
      "react_share", "known_games", "squad_get", "squad_create", "squad_join", "squad_leave", "squad_kick",
      "delete_account", "admin_users", "report_share", "user_profile", "my_badges", "squad_leaderboard",
      "streamdeck_info", "streamdeck_install", "pause_hotkeys", "resume_hotkeys", "admin_force_update",
      "download_shared_clip", "admin_reports", "admin_keep_report", "admin_set_quota", "upload_banner", "copy_text",
      "open_url", "account_api", "snip_info", "snip_image", "snip_show", "snip_close", "snip_finish", "set_display",
      "display_monitors", "account_login_cancel", "account_login_address"};
  // The count guards the list itself: dropping or duplicating a name changes it from 77.
  EXPECT_EQ(std::size(names), 77u);
  for (const char* name : names) {
    // The 20 s limit leaves room for commands that try the service before failing.
    auto reply = call(fixture.app, name, "{}", "main", 20s);
    ASSERT_TRUE(reply) << name << " is not a command";
    // A JSON reply must be parseable text; error replies are free text and are not parsed.
    if (reply->kind == Reply::Kind::Json) EXPECT_TRUE(json::parse_args(reply->body)) << name << ": " << reply->body;
  }
  std::this_thread::sleep_for(200ms);  // a late second reply would fail the test here
}

TEST_F(Dispatcher, a_display_configuration_that_does_not_read_changes_nothing) {
  const std::string prefix = "invalid args `config` for command `set_display`: ";
  struct Case {
    const char* args;
    std::string error;
  };
  // Each case breaks one field, to show that a single bad value refuses the whole configuration.
  const Case cases[] = {
      {R"({"config":{"monitors":{"screen":{"on":true,"temperature":6500.5}}}})",
       "invalid type: floating point `6500.5`, expected u32"},
      {R"({"config":{"monitors":{"screen":{"temperature":-1}}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"config":{"monitors":{"screen":{"gamma":null}}}})", "invalid type: null, expected f32"},
      // Beyond single precision: refused, never stored as infinity (which would be written as null).
      {R"({"config":{"monitors":{"screen":{"on":true,"gamma":1e39}}}})",
       "invalid value: floating point `1e+39`, expected f32"},
      {R"({"config":{"presets":[["id","name",1,0,1,6500,"extra"]]}})", "invalid length 7, expected fewer elements in array"},
      {R"({"config":5})", "invalid type: integer `5`, expected struct DisplayConfig"},
      {"{}", "command set_display missing required key config"},
  };
  // The display slot is snapshotted so the end of the test can show that no refused configuration
  // was applied.
  auto before = display_slot().copy();
  for (const auto& c : cases) {
    auto reply = call(fixture.app, "set_display", c.args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.args;
    EXPECT_EQ(reply->body, prefix + c.error) << c.args;
  }
  // Nothing was applied to the display, written to settings.json or stored in the settings.
  EXPECT_EQ(display_slot().copy(), before);
  EXPECT_FALSE(std::filesystem::exists(fixture.state.data_dir / "settings.json"));
  EXPECT_TRUE(fixture.state.settings.copy().display_config.monitors.empty());
}

TEST_F(Dispatcher, an_area_screenshot_is_finished_only_from_raw_bytes) {
  fixture.state.settings.with_locked([](Settings& s) { s.save_popup = false; });
  ASSERT_TRUE(fixture.desktop.open_snip_window({0, 0, 640, 360}, nullptr));
  // A JSON body is refused even when it names a png, and the snip window stays open.
  auto json_body = call(fixture.app, "snip_finish", R"({"png":"abc"})");
  EXPECT_EQ(json_body->kind, Reply::Kind::Error);
  EXPECT_EQ(json_body->body, "no image");
  EXPECT_TRUE(fixture.desktop.windows().contains("snip")) << "the window closed on a refused request";

  // The raw bytes with X-Action save are the accepted form; the reply is JSON null and the window
  // closes.
  auto saved = call_raw(fixture.app, "snip_finish", "\x89PNG bytes", {{"X-Action", "save"}});
  EXPECT_EQ(saved->body, "null");
  EXPECT_FALSE(fixture.desktop.windows().contains("snip"));
  auto folder = fixture.state.settings.copy().output_dir / "Screenshots";
  ASSERT_TRUE(std::filesystem::exists(folder));
  // The folder is expected to hold just this one file, so its first entry is taken; its bytes must
  // match the body exactly.
  auto file = std::filesystem::directory_iterator(folder)->path();
  EXPECT_EQ(*files::read_file(file), "\x89PNG bytes");

  // After finishing, no screenshot is left to fetch, and snip_info reports nothing.
  EXPECT_EQ(call(fixture.app, "snip_image")->body, "no screenshot");
  EXPECT_EQ(call(fixture.app, "snip_info")->body, "null");
  // list_monitors has a required refresh key, so an empty object is refused.
  EXPECT_EQ(call(fixture.app, "list_monitors")->body,
            "invalid args `refresh` for command `list_monitors`: command list_monitors missing required key refresh");
}

TEST_F(Dispatcher, the_update_commands_reach_the_registered_updater) {
  // With no updater registered, both commands give the same not-available text; the rest needs an
  // update key in the build.
  EXPECT_EQ(call(fixture.app, "check_for_update")->body, "This is not available in this version of Zembra!");
  EXPECT_EQ(call(fixture.app, "install_update")->body, "This is not available in this version of Zembra!");
  if (build::kUpdatePublicKey.empty()) GTEST_SKIP() << "this build carries no update key";

  UpdateState slots;
  // The updater gets the app, a config built from the base address, two default members and the
  // update slots it works with.
  auto updater = std::make_shared<Updater>(Updater{fixture.app, app_updater_config("https://updates.zembra.test/"), {}, {}, &slots});
  std::atomic<bool> reachable{true};
  updater->services.get = [&](const UpdateRequest& request) -> Result<UpdateReply> {
    EXPECT_EQ(request.url, "https://updates.zembra.test/updates/latest.json");
    if (!reachable) return fail("no route to host");
    // The manifest carries version 0.9.1 and no platforms; with it, a check replies null and an
    // install replies "No update available".
    return UpdateReply{200, R"({"version":"0.9.1","platforms":{}})"};
  };
  register_app_updater(updater);
  EXPECT_EQ(call(fixture.app, "check_for_update")->body, "null");
  EXPECT_EQ(call(fixture.app, "install_update")->body, "No update available");
  reachable = false;
  // A transport failure is reported as "Could not check for updates: " followed by its message.
  EXPECT_EQ(call(fixture.app, "check_for_update")->body, "Could not check for updates: no route to host");
  // Unregistering here keeps the updater out of later tests.
  register_app_updater(nullptr);
}

TEST_F(Dispatcher, update_commands_held_by_a_slow_service_leave_the_runtime_to_the_other_commands) {
  if (build::kUpdatePublicKey.empty()) GTEST_SKIP() << "this build carries no update key";
  UpdateState slots;
  auto updater = std::make_shared<Updater>(Updater{fixture.app, app_updater_config("https://updates.zembra.test/"), {}, {}, &slots});
  std::mutex mutex;
  std::condition_variable changed;
  // answering and held are guarded by mutex; changed signals both "one more held" and "answer
  // now".
  bool answering = false;
  int held = 0;
  // A service that accepts every request and answers none until told.
  updater->services.get = [&](const UpdateRequest&) -> Result<UpdateReply> {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    // Each request stays here until answering becomes true, so all of them hold their worker at
    // once.
    changed.wait(lock, [&] { return answering; });
    return UpdateReply{200, R"({"version":"0.9.1","platforms":{}})"};
  };
  register_app_updater(updater);

  // More held checks and installs than the runtime has threads.
  const int requests = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  std::vector<std::future<std::optional<Reply>>> pending;
  for (int i = 0; i < requests; ++i) {
    // Odd indexes check and even ones install, which the reply check at the end relies on.
    const char* name = i % 2 ? "check_for_update" : "install_update";
    // Each call runs on its own thread with a 90 s limit, longer than the 30 s wait below.
    pending.push_back(std::async(std::launch::async, [this, name] { return call(fixture.app, name, "{}", "main", 90s); }));
  }
  {
    std::unique_lock lock(mutex);
    // All requests can only be held together if none of them waits for a thread another one
    // occupies.
    changed.wait_for(lock, 30s, [&] { return held == requests; });
    EXPECT_EQ(held, requests) << "every request reached the service at once";
  }
  // list_clips must still answer while every update request is held.
  auto listed = call(fixture.app, "list_clips", "{}", "main", 20s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->kind, Reply::Kind::Json) << listed->body;

  {
    // answering is set under the lock so that no request can check the predicate and then miss the
    // notification.
    std::lock_guard lock(mutex);
    answering = true;
  }
  changed.notify_all();
  for (int i = 0; i < requests; ++i) {
    // Futures are read in launch order, so the index again tells a check (null) from an install
    // (no update).
    auto reply = pending[i].get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, i % 2 ? "null" : "No update available");
  }
  register_app_updater(nullptr);
}

TEST_F(Dispatcher, simple_replies) {
  EXPECT_EQ(call(fixture.app, "app_version")->body, "\"0.9.2\"");
  EXPECT_EQ(call(fixture.app, "pending_update")->body, "null");
  // take_just_updated hands out the stored version once; a second take finds nothing and replies
  // null.
  fixture.state.just_updated.set("0.9.2");
  EXPECT_EQ(call(fixture.app, "take_just_updated")->body, "\"0.9.2\"");
  EXPECT_EQ(call(fixture.app, "take_just_updated")->body, "null");
  // The exact status shape of an idle fixture: not recording, no error, an empty buffer.
  EXPECT_EQ(call(fixture.app, "get_status")->body,
            R"({"recording":false,"encoder":null,"error":"","buffer_mb":0,"paused_for":null,"game":null,)"
            R"("buffer_seconds":0})");
  auto settings = call(fixture.app, "get_settings");
  // Only the leading defaults are pinned, so adding later fields leaves this check intact.
  EXPECT_TRUE(settings->body.starts_with(R"({"clip_seconds":30,"fps":60,)"));
  EXPECT_EQ(call(fixture.app, "copy_text", R"({"text":"https://zembra.app/c/1"})")->body, "null");
  // copy_text puts its text on the fake desktop's clipboard.
  EXPECT_EQ(fixture.desktop.clipboard(), "https://zembra.app/c/1");
  auto sounds = call(fixture.app, "list_clip_sounds")->body;
  EXPECT_TRUE(sounds.starts_with(R"([["chime","Chime"],)")) << sounds;
  EXPECT_TRUE(sounds.ends_with(R"(["blip","Blip"]])")) << sounds;
}

TEST_F(Dispatcher, open_url_takes_only_web_and_mail_links) {
  struct Case {
    std::string url;
    bool accepted;
  };
  using namespace std::string_literals;
  // Accepted forms are a lowercase https: with more after it, or mailto: even when empty. Refused
  // are an upper-case scheme, http, a bare https:, a quote, a leading dash, other schemes, any
  // ASCII or C1 control, and a NUL anywhere; other non-ASCII characters are kept.
  const Case cases[] = {{"https://zembra.app/s/abc", true}, {"mailto:", true},        {"HTTPS://zembra.app", false},
                        {"http://zembra.app", false},       {"file:///etc/passwd", false}, {"", false},
                        {"https:", false},                  {"https://a\"b", false},  {"javascript:alert(1)", false},
                        {"-https://x", false},
                        // A NUL would cut what the browser gets to the bare scheme; no control character is kept.
                        {"https://\0"s, false},            {"https://\0evil.example"s, false},
                        {"https://a\nb", false},            {"mailto:a\x7f", false},
                        // The C1 controls too (U+0085 is a line break to some readers, U+009B a terminal's escape);
                        // other characters beyond ASCII stay.
                        {"https://a\u0080b", false},        {"https://a\u0085b", false},
                        {"https://a\u009Bb", false},        {"mailto:a\u009F", false},
                        {"https://zembra.app/caf\u00E9", true}};
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    // Json::dump escapes the NULs and controls, so they reach the command inside valid JSON.
    auto reply = call(fixture.app, "open_url", Json{{"url", c.url}}.dump());
    if (c.accepted) EXPECT_EQ(reply->body, "null") << c.url;
    else EXPECT_EQ(reply->body, "Not a web link") << c.url;
    // An accepted link is expected as the line the fake script writes, "xdg-open <url>".
    if (c.accepted) opened.push_back(std::string("xdg-open ") + c.url);
  }
  // A refused link starts nothing; an accepted one starts the browser with exactly that address.
  std::sort(opened.begin(), opened.end());
  // Sorted to match launched(); refused links must add no line even after the settle time.
  EXPECT_EQ(launched_after(opened.size()), opened);
}

TEST_F(Dispatcher, reveal_clip_shows_only_files_in_the_clips_folder) {
  namespace fs = std::filesystem;
  fs::path clips = fixture.state.settings.copy().output_dir;
  fs::create_directories(clips / "Doom");
  fs::create_directories(fixture.dir / "elsewhere");
  std::ofstream(clips / "Doom" / "a.mp4") << "clip";
  std::ofstream(fixture.dir / "elsewhere" / "tool") << "#!/bin/sh";
  // out is a symlink inside the clips folder that leads to the elsewhere folder.
  fs::create_symlink(fixture.dir / "elsewhere", clips / "out");
  const std::string refusal = "This file is not in the clips folder.";
  struct Case {
    std::string path;
    bool accepted;
  };
  // Refused are the empty path, relative paths, a file outside, a .. that leaves the folder, a
  // path through the out link, and "/"; only the real clip inside is accepted.
  const Case cases[] = {
      {"", false},
      {"a.mp4", false},
      {"Doom/a.mp4", false},
      {(fixture.dir / "elsewhere" / "tool").string(), false},
      {(clips / ".." / "elsewhere" / "tool").string(), false},
      {(clips / "out" / "tool").string(), false},
      {"/", false},
      {(clips / "Doom" / "a.mp4").string(), true},
  };
  for (const auto& c : cases) {
    auto reply = call(fixture.app, "reveal_clip", Json{{"path", c.path}}.dump());
    EXPECT_EQ(reply->body, c.accepted ? "null" : refusal) << c.path;
  }
  // Only the clip's folder was opened (the test session has no file manager to select the file in).
  EXPECT_EQ(launched_after(1), std::vector<std::string>{"xdg-open " + (clips / "Doom").string()});
}

TEST_F(Dispatcher, every_command_given_a_clip_that_is_gone_says_so) {
  namespace fs = std::filesystem;
  fs::path clips = fixture.state.settings.copy().output_dir;
  fs::create_directories(clips / "Doom");
  fs::create_directories(fixture.state.data_dir);
  // The store is loaded from data_dir so that store commands have one to change.
  fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
  // Logged in, so that sharing gets as far as looking for the clip; nothing here reaches the service.
  fixture.state.token.set("token");
  set_service_base("http://127.0.0.1:9");
  // The path lies in a real game folder, but no file exists there.
  const std::string gone = (clips / "Doom" / "gone.mp4").string();
  const std::string kGone = "the clip no longer exists";
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"set_favorite", {{"path", gone}, {"favorite", true}}, kGone},
      {"ensure_thumb", {{"path", gone}}, kGone},
      {"rename_clip", {{"path", gone}, {"name", "renamed"}}, kGone},
      {"reveal_clip", {{"path", gone}}, kGone},
      {"clip_has_mic", {{"path", gone}}, kGone},
      {"clip_without_mic", {{"path", gone}}, kGone},
      {"trim_clip", {{"path", gone}, {"start", 0}, {"end", 1}, {"replace", false}}, kGone},
      {"copy_clip_file", {{"path", gone}, {"mic", false}}, kGone},
      {"split_screen_clip", {{"path", gone}}, kGone},
      {"share_clip", {{"path", gone}, {"mic", true}}, "The clip no longer exists"},
  };
  for (const auto& c : cases) {
    auto reply = call(fixture.app, c.command, c.args.dump());
    ASSERT_TRUE(reply) << c.command;
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.command;
    EXPECT_EQ(reply->body, c.answer) << c.command;
  }
  // Nothing was made for the clip, marked, opened or put on the clipboard.
  std::vector<std::string> below;
  // Only the Doom folder may remain: no thumbnail, no copy without the microphone and no trimmed
  // file was created.
  for (const auto& e : fs::recursive_directory_iterator(clips)) below.push_back(e.path().string());
  EXPECT_EQ(below, std::vector<std::string>{(clips / "Doom").string()});
  fixture.state.clips.with_locked([](ClipStore& s) { EXPECT_TRUE(s.favorites.empty()); });
  EXPECT_FALSE(fixture.desktop.clipboard_file());
  // launched_after(0) only waits the settle time, then must find no program started.
  EXPECT_EQ(launched_after(0), std::vector<std::string>{});
}

// A clip the user deleted in the clips folder: deleting its card is done, and takes along what the app kept for
// it. Outside the clips folder a path is refused as it always was, whether or not a file is there.
TEST_F(Dispatcher, deleting_a_clip_that_is_gone_is_done_and_drops_what_the_app_kept_for_it) {
  namespace fs = std::filesystem;
  // XDG_DATA_HOME is pointed into the fixture directory for this test, and restored or unset at
  // the end.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old_data_home = data_home ? std::optional<std::string>(data_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (fixture.dir / "local").c_str(), 1);
  fs::path clips = fixture.state.settings.copy().output_dir;
  fs::path elsewhere = fixture.dir / "elsewhere";
  fs::create_directories(clips / "Doom");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "kept.mp4") << "not the library's";
  fs::create_directory_symlink(elsewhere, clips / "Away");                // a game folder that leads out
  fs::create_directory_symlink(fixture.dir / "nowhere", clips / "Void");  // one that leads to nothing
  fs::create_directories(fixture.state.data_dir);
  fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
  // The folder for the copies without microphone, used to place and check those copies.
  const fs::path nomic = *nomic_folder();

  // What the app keeps for a clip: its three entries and, where asked, its thumbnail and its copy without the
  // microphone (no thumbnail where the clip's folder is gone, or leads elsewhere).
  auto keep_for = [&](const fs::path& clip, bool files) {
    // Marks the clip as a favourite, tags it with the game Doom and gives it a squad tag, one
    // entry in each of the store's three tables.
    fixture.state.clips.with_locked([&](ClipStore& store) {
      set_clip_favorite(store, clip, true);
      set_clip_game(store, clip, "Doom");
      set_clip_squad_tag(store, clip, SquadTag{.moment = "m", .from = std::nullopt});
    });
    // Cases without files get store entries only, for paths whose folder is missing or leads
    // elsewhere.
    if (!files) return;
    for (const fs::path& file : {thumbnail_path(clip), nomic_copy_path(nomic, clip)}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "kept";
    }
  };
  const std::string kOutside = "This file is not in the clips folder.";
  struct Case {
    fs::path path;
    std::string answer;  // "null" when done
    bool files;
  };
  // A path counts as in the library only when it sits directly in the clips folder or one folder
  // below it with no .. anywhere; a .. that comes back inside, a symlinked game folder, a second
  // folder level and a relative path are all refused. A non-clip name inside gets its own refusal.
  const Case cases[] = {
      {clips / "Doom" / "gone.mp4", "null", true},
      {clips / "top.mp4", "null", true},
      {clips / "Removed" / "whole folder.mp4", "null", false},  // its game folder went with it
      {clips / ".." / "elsewhere" / "kept.mp4", kOutside, true},
      {clips / "Doom" / ".." / "Doom" / "back.mp4", kOutside, false},
      {clips / "Away" / "away.mp4", kOutside, false},
      {clips / "Void" / "void.mp4", kOutside, false},
      {clips / "Doom" / "deeper" / "deeper.mp4", kOutside, false},
      {elsewhere / "outside.mp4", kOutside, false},
      {"Doom/relative.mp4", kOutside, false},
      {clips / "Doom" / "notes.txt", "This file is not a clip.", false},
  };
  // Everything is kept for all cases first, so the refused ones can later be shown to have kept
  // theirs.
  for (const auto& c : cases) keep_for(c.path, c.files);
  for (const auto& c : cases) {
    auto reply = call(fixture.app, "delete_clip", Json{{"path", c.path.string()}}.dump());
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->body, c.answer) << c.path;
    EXPECT_EQ(reply->kind, c.answer == "null" ? Reply::Kind::Json : Reply::Kind::Error) << c.path;
    // Only accepted deletions are checked for removal here; refused ones are checked together at
    // the end.
    if (c.answer != "null") continue;
    EXPECT_FALSE(fs::exists(thumbnail_path(c.path))) << c.path;
    EXPECT_FALSE(fs::exists(nomic_copy_path(nomic, c.path))) << c.path;
    fixture.state.clips.with_locked([&](ClipStore& store) {
      EXPECT_FALSE(is_clip_favorite(store, c.path)) << c.path;
      EXPECT_FALSE(clip_game(store, c.path)) << c.path;
      EXPECT_FALSE(clip_squad_tag(store, c.path)) << c.path;
    });
  }
  // The store files say so too, and what was refused kept everything.
  const std::set<std::string> refused = {"kept.mp4", "back.mp4", "away.mp4", "void.mp4", "deeper.mp4",
                                         "outside.mp4", "relative.mp4", "notes.txt"};
  const ClipStore stored = load_clip_store(fixture.state.data_dir);
  EXPECT_EQ(stored.favorites, refused);
  // games and squad_tags must each still hold one entry per refused case, eight each.
  for (const auto& [tables, name] : {std::pair{stored.games.size(), "games"}, {stored.squad_tags.size(), "squad"}}) {
    EXPECT_EQ(tables, refused.size()) << name;
  }
  // The thumbnail of elsewhere/kept.mp4 lives in elsewhere/.thumbs, and it is still there after
  // the refusal.
  EXPECT_TRUE(fs::exists(elsewhere / ".thumbs" / "kept.jpg"));
  EXPECT_TRUE(fs::exists(nomic_copy_path(nomic, clips / ".." / "elsewhere" / "kept.mp4")));
  EXPECT_EQ(fs::file_size(elsewhere / "kept.mp4"), std::string("not the library's").size());
  // The dangling Void link was left in place by the refused deletion through it.
  EXPECT_TRUE(fs::is_symlink(clips / "Void"));
  if (old_data_home) ::setenv("XDG_DATA_HOME", old_data_home->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Dispatcher, the_clips_folder_must_be_a_full_path_of_its_own) {
  struct Case {
    std::string output_dir;
    std::string error;
  };
  // "/" through a link is "/" too.
  std::filesystem::create_directory_symlink("/", fixture.dir / "root link");
  const std::string home = folders::home()->string();
  const std::string parent_message = " itself. Choose a folder inside it.";
  // Rules in order: not empty, absolute, not the root (also as // or through a link), not the home
  // folder itself (also with a trailing slash or a .. back to it), not inside /etc, /usr or /dev,
  // not /home, /tmp or /media themselves, not inside the app's own data folders.
  const Case cases[] = {
      {"", "The clips folder cannot be empty."},
      {".", "The clips folder must be a full path, starting with \"/\"."},
      {"Videos/Zembra!", "The clips folder must be a full path, starting with \"/\"."},
      {"/", "The clips folder cannot be the root of the file system (\"/\")."},
      {"//", "The clips folder cannot be the root of the file system (\"/\")."},
      {(fixture.dir / "root link").string(), "The clips folder cannot be the root of the file system (\"/\")."},
      {home, "The clips folder cannot be your home folder itself. Choose a folder inside it."},
      {home + "/", "The clips folder cannot be your home folder itself. Choose a folder inside it."},
      {home + "/Videos/..", "The clips folder cannot be your home folder itself. Choose a folder inside it."},
      {"/etc", "The clips folder cannot be in the system folder /etc."},
      {"/usr/share/clips", "The clips folder cannot be in the system folder /usr."},
      {"/dev/shm/clips", "The clips folder cannot be in the system folder /dev."},
      {"/home", "The clips folder cannot be /home" + parent_message},
      {"/tmp/", "The clips folder cannot be /tmp" + parent_message},
      {"/media", "The clips folder cannot be /media" + parent_message},
      {(*folders::roaming_data() / "clips").string(), "The clips folder cannot be in Zembra!'s own data folder."},
      {folders::local_data()->string(), "The clips folder cannot be in Zembra!'s own data folder."},
  };
  Settings before = fixture.state.settings.copy();
  for (const auto& c : cases) {
    auto reply = call(fixture.app, "set_settings", Json{{"settings", {{"output_dir", c.output_dir}}}}.dump());
    EXPECT_EQ(reply->body, c.error) << c.output_dir;
    // After each refusal the stored folder is still the original.
    EXPECT_EQ(fixture.state.settings.copy().output_dir, before.output_dir);
  }
  // No refusal wrote settings to disk.
  EXPECT_FALSE(std::filesystem::exists(fixture.state.data_dir / "settings.json"));
  auto absolute = (fixture.dir / "other clips").string();
  // A plain absolute folder in the fixture directory is accepted and stored as given.
  EXPECT_EQ(call(fixture.app, "set_settings", Json{{"settings", {{"output_dir", absolute}}}}.dump())->body, "null");
  EXPECT_EQ(fixture.state.settings.copy().output_dir, absolute);
  // A stored folder of the kind refused here gives way to the default when the app starts.
  Settings stored = default_settings();
  stored.output_dir = "";
  // replace_unusable_output_dir returns the refusal reason and swaps in the default folder, which
  // is absolute.
  EXPECT_EQ(replace_unusable_output_dir(stored), "The clips folder cannot be empty.");
  EXPECT_EQ(stored.output_dir, default_output_dir());
  EXPECT_TRUE(stored.output_dir.is_absolute());
  // On a usable folder it returns nullopt and leaves the setting as is.
  EXPECT_EQ(replace_unusable_output_dir(stored), std::nullopt);
  stored.output_dir = "/";
  EXPECT_EQ(replace_unusable_output_dir(stored), "The clips folder cannot be the root of the file system (\"/\").");
  EXPECT_EQ(stored.output_dir, default_output_dir());
}

TEST_F(Dispatcher, an_exception_in_a_command_becomes_its_error_and_one_log_line) {
  // Logging is started into the fixture directory so that the log line can be read back from
  // there.
  init_log(fixture.dir / "local");
  fixture.desktop.clipboard_throws = true;
  auto reply = call(fixture.app, "copy_text", R"({"text":"x"})");
  EXPECT_EQ(reply->kind, Reply::Kind::Error);
  // The reply wraps the exception's message in a fixed sentence that points to the log.
  EXPECT_EQ(reply->body, "Zembra! could not finish this (the clipboard went away). The details are in the log.");
  auto log = files::read_file(fixture.dir / "local" / "logs" / "zembra.log");
  ASSERT_TRUE(log);
  // The log gets one "[commands] <name> failed: <message>" line.
  EXPECT_NE(log->find("[commands] copy_text failed: the clipboard went away\n"), std::string::npos) << *log;
  // The next call finds everything as before.
  fixture.desktop.clipboard_throws = false;
  EXPECT_EQ(call(fixture.app, "copy_text", R"({"text":"y"})")->body, "null");
  EXPECT_EQ(fixture.desktop.clipboard(), "y");
}

TEST_F(Dispatcher, a_slow_command_does_not_hold_up_the_status) {
  // A start that cannot begin yet (its turn is held) must not delay a synchronous command.
  std::unique_lock hold(fixture.state.replay_control);
  // Once let through, the start fails at once on the missing monitor, so the test does not wait on
  // a real recording.
  fixture.state.settings.with_locked([](Settings& s) { s.monitor = 99; });
  auto outcome = std::make_shared<std::promise<Reply>>();
  auto started = outcome->get_future();
  // Aggregate order here is name, window, args, two defaulted members, then the reply callback.
  Invocation slow{"start_recording", "main", Json::object(), {}, {}, [outcome](Reply r) { outcome->set_value(r); }};
  ASSERT_TRUE(dispatch_command(fixture.app, std::move(slow)));
  auto begin = std::chrono::steady_clock::now();
  auto status = call(fixture.app, "get_status");
  // get_status must answer within 2 s while the start is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(status->kind, Reply::Kind::Json);
  // The start is still unanswered while the lock is held.
  EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);
  hold.unlock();
  // After the lock is released the start has to answer within 20 s.
  EXPECT_EQ(started.wait_for(20s), std::future_status::ready);
}

TEST_F(Dispatcher, set_settings_saves_and_applies_without_an_event) {
  // The unknown key foo is ignored, and clip_seconds is applied and saved.
  auto reply = call(fixture.app, "set_settings", R"({"settings":{"clip_seconds":45,"foo":1}})");
  EXPECT_EQ(reply->body, "null");
  EXPECT_EQ(fixture.state.settings.copy().clip_seconds, 45u);
  EXPECT_TRUE(std::filesystem::exists(fixture.state.data_dir / "settings.json"));
  // The change is applied without a settings-changed event on the fake desktop.
  for (const auto& e : fixture.desktop.events()) EXPECT_NE(e.name, "settings-changed");
}

// The same routing the web views and the test bridge use.
std::optional<Reply> bridge(App app, std::string name, std::string window, bool own_page) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  BridgeCall c;
  c.window = std::move(window);
  c.own_page = own_page;
  c.name = std::move(name);
  // The callback refers to this stack frame's promise, so a reply is expected before bridge
  // returns.
  c.reply = [&promise](Reply r) { promise.set_value(std::move(r)); };
  handle_bridge_call(app, std::move(c));
  // Gives up after 10 s with nullopt, which the tests turn into an assertion failure.
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST_F(Dispatcher, built_in_commands_follow_the_grant) {
  struct Case {
    const char* name;
    const char* window;
    bool own_page;
    bool allowed;
  };
  // Allowed are set_fullscreen from main, the dialog open from snip, and event listen from main
  // when own_page is true; every other plugin call, and event listen from another window or a
  // foreign page, is refused.
  const Case cases[] = {
      {"plugin:window|set_fullscreen", "main", true, true}, {"plugin:window|close", "main", true, false},
      {"plugin:dialog|open", "snip", true, true},           {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|save", "main", true, false},          {"plugin:notification|notify", "main", true, false},
      {"plugin:updater|check", "main", true, false},        {"plugin:process|exit", "snip", true, false},
      {"plugin:autostart|enable", "main", true, false},     {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:event|listen", "other", true, false},        {"plugin:event|listen", "main", false, false},
      {"plugin:event|listen", "main", true, true},
  };
  for (const auto& c : cases) {
    auto reply = bridge(fixture.app, c.name, c.window, c.own_page);
    ASSERT_TRUE(reply) << c.name;
    std::string refusal = std::string("Command ") + c.name + " not allowed by ACL";
    // An allowed call is only checked not to be the refusal, since its own answer depends on the
    // plugin.
    if (c.allowed) EXPECT_NE(reply->body, refusal) << c.name;
    else EXPECT_EQ(reply->body, refusal) << c.name << " from " << c.window;
  }
  // The window's full screen follows the page.
  BridgeCall full;
  full.window = "main";
  full.own_page = true;
  full.name = "plugin:window|set_fullscreen";
  full.args = Json{{"value", true}};
  std::optional<Reply> got;
  full.reply = [&got](Reply r) { got = std::move(r); };
  // got is read right after the call, so this command answers before handle_bridge_call returns.
  handle_bridge_call(fixture.app, std::move(full));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "null");
  // Exactly one full-screen request, for main with true, reached the fake desktop.
  EXPECT_EQ(fixture.desktop.fullscreen_calls(), (std::vector<std::pair<std::string, bool>>{{"main", true}}));

  // The program's own commands may be called from any window, but only from the app's own pages.
  EXPECT_EQ(bridge(fixture.app, "get_status", "snip", true)->kind, Reply::Kind::Json);
  EXPECT_EQ(bridge(fixture.app, "get_status", "main", false)->body, "Command get_status not allowed by ACL");
  EXPECT_EQ(bridge(fixture.app, "no_such_command", "main", true)->body, "Command no_such_command not found");
}

TEST_F(Dispatcher, the_file_dialog_answers_null_one_path_or_a_list) {
  // Dialog calls answer before handle_bridge_call returns; a missing answer is turned into an
  // error reply named "no reply".
  auto open = [&](Json args) {
    BridgeCall c;
    c.window = "main";
    c.own_page = true;
    c.name = "plugin:dialog|open";
    c.args = std::move(args);
    std::optional<Reply> got;
    c.reply = [&got](Reply r) {
      EXPECT_FALSE(got) << "a second reply";
      got = std::move(r);
    };
    handle_bridge_call(fixture.app, std::move(c));
    return got.value_or(Reply::error("no reply"));
  };
  Json sound = Json::parse(R"({"options": {"title": "Choose a clip saved sound", "multiple": false, "directory": false,
      "filters": [{"name": "Audio", "extensions": ["wav", "mp3"]}], "defaultPath": "/home/ace/Music"}})");
  // Cancelled.
  EXPECT_EQ(open(sound).body, "null");
  // Each dialog shown is recorded as its window and its parsed options, checked field by field.
  auto asked = fixture.desktop.dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "main");
  EXPECT_EQ(asked[0].second.title, "Choose a clip saved sound");
  ASSERT_EQ(asked[0].second.filters.size(), 1u);
  EXPECT_EQ(asked[0].second.filters[0].name, "Audio");
  EXPECT_EQ(asked[0].second.filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));
  EXPECT_EQ(asked[0].second.default_path, std::filesystem::path("/home/ace/Music"));
  EXPECT_FALSE(asked[0].second.directory);

  fixture.desktop.dialog_answer = {"/home/ace/Music/a \"b\".wav"};
  // A single chosen path comes back as one JSON string, with its quotes escaped.
  EXPECT_EQ(open(sound).body, R"("/home/ace/Music/a \"b\".wav")");
  fixture.desktop.dialog_answer = {"/x/1.wav", "/x/2.wav"};
  // With multiple set, the chosen paths come back as a JSON array in the order given.
  EXPECT_EQ(open(Json::parse(R"({"options": {"multiple": true}})")).body, R"(["/x/1.wav","/x/2.wav"])");
  // No options at all is the plain dialog; a folder chooser is asked for as one.
  fixture.desktop.dialog_answer = {"/x"};
  EXPECT_EQ(open(Json::object()).body, R"("/x")");
  // A null title is accepted; a directory request is recorded as a folder chooser.
  EXPECT_EQ(open(Json::parse(R"({"options": {"directory": true, "title": null}})")).body, R"("/x")");
  EXPECT_TRUE(fixture.desktop.dialogs().back().second.directory);

  // Wrong types are refused before any dialog opens; a name that is no text cannot be sent back.
  std::size_t before = fixture.desktop.dialogs().size();
  // A text value for multiple is refused with the usual argument error prefix.
  Reply bad = open(Json::parse(R"({"options": {"multiple": "yes"}})"));
  EXPECT_EQ(bad.kind, Reply::Kind::Error);
  EXPECT_TRUE(bad.body.starts_with("invalid args `options` for command `plugin:dialog|open`")) << bad.body;
  // A filter without extensions is refused too; neither refusal showed a dialog.
  EXPECT_EQ(open(Json::parse(R"({"options": {"filters": [{"name": "Audio"}]}})")).kind, Reply::Kind::Error);
  EXPECT_EQ(fixture.desktop.dialogs().size(), before);
  // A path byte that is not valid UTF-8 cannot become JSON text, so the reply is an error.
  fixture.desktop.dialog_answer = {std::string("/x/\xff.wav")};
  EXPECT_EQ(open(Json::object()).kind, Reply::Kind::Error);
}

}  // namespace
}  // namespace zembra
