/*
 * Tests how the replay's status is gathered and sent, and how start, stop and toggle requests
 * change the recorder slot, the wish flag `starting`, the tray text and the desktop events.
 * `build_status` reads the app state (encoder, last error, pause), the tracker's last game and the
 * bytes held by the slot's RAM buffer. `serialize_status` turns that into JSON with a fixed key
 * order. Every control call ends in a refresh that sets the tray text and sends one "status"
 * event. Each test builds its own `TestApp`, and `fake_recorder` stands in for a running FFmpeg.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/replay.h"
#include "capture_test_env.h"
#include "games/game_tracker.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;
namespace fs = std::filesystem;

// Puts the tracker's last game back as it was.
struct LastGameRestore {
  // The snapshot is taken before the test touches the tracker, and the destructor puts it back on
  // any exit from the test, an early ASSERT return included.
  std::optional<CacheEntry> saved = last_game().copy();
  ~LastGameRestore() { last_game().set(saved); }
};

// An absent string value is written as null, while an absent error is the empty string and absent
// counts are 0. Quotes inside the error stay escaped in the output.
TEST(ReplayStatus, json_keys_in_order_with_nulls_for_absent_values) {
  const std::pair<RecorderStatus, std::string> cases[] = {
      {RecorderStatus{},
       R"({"recording":false,"encoder":null,"error":"","buffer_mb":0,"paused_for":null,"game":null,)"
       R"("buffer_seconds":0})"},
      {RecorderStatus{true, "x264", "", 37, std::nullopt, "Half-Life 2", 30},
       R"({"recording":true,"encoder":"x264","error":"","buffer_mb":37,"paused_for":null,"game":"Half-Life 2",)"
       R"("buffer_seconds":30})"},
      {RecorderStatus{false, "nvenc", "could not start ffmpeg: \"x\"", 0, "Solitaire", std::nullopt},
       R"({"recording":false,"encoder":"nvenc","error":"could not start ffmpeg: \"x\"","buffer_mb":0,)"
       R"("paused_for":"Solitaire","game":null,"buffer_seconds":0})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(serialize_status(status), json);
}

TEST(ReplayStatus, off_with_a_remembered_encoder_and_an_error) {
  LastGameRestore restore;
  TestApp t;
  t.state.encoder.set("x264");
  t.state.last_error.set("the key F8 is already taken by another program");
  t.state.paused_for.set("Solitaire");
  // A game seen 5 s ago is reported, and the same game seen 31 s ago (next step) is not.
  last_game().set(CacheEntry{"Portal", std::chrono::steady_clock::now() - 5s});
  EXPECT_EQ(build_status(t.app),
            (RecorderStatus{false, "x264", "the key F8 is already taken by another program", 0, "Solitaire", "Portal"}));
  last_game().set(CacheEntry{"Portal", std::chrono::steady_clock::now() - 31s});
  EXPECT_EQ(build_status(t.app).game, std::nullopt);
  // `get_status` is expected to be exactly the serialized form of `build_status`.
  EXPECT_EQ(get_status(t.app), serialize_status(build_status(t.app)));
}

TEST(ReplayStatus, buffer_mb_counts_the_bytes_held_and_is_0_on_disk) {
  TestApp t;
  // `true` gives a recorder with a RAM buffer and `false` one that writes to disk. The buffer
  // pointer is taken before the recorder is moved into the slot, so chunks can still be added
  // afterwards.
  auto ram = testing::fake_recorder(testing::app_buffer_dir(), true);
  auto buffer = ram->ram->buffer;
  auto add_chunk = [&](std::size_t held, std::size_t reserved) {
    buffer->with_locked([&](RamBufferContents& b) {
      std::vector<std::uint8_t> bytes(held);
      // Reserving after construction leaves capacity above size, so only `held` may count.
      bytes.reserve(reserved);
      b.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    });
  };
  fill_recorder_slot(t.app, std::move(ram));
  // What the chunks reserve beyond what they hold is not counted.
  add_chunk(900'000, 1'300'000);
  // 900,000 held bytes report 0. If reserved capacity were counted, this chunk would stand for
  // 1,300,000.
  EXPECT_EQ(build_status(t.app).buffer_mb, 0u);
  add_chunk(1'100'000, 1'100'000);
  auto status = build_status(t.app);
  EXPECT_TRUE(status.recording);
  // The two chunks together hold 2,000,000 bytes and report 2.
  EXPECT_EQ(status.buffer_mb, 2u);

  // The slot is emptied before the disk recorder goes in, and a disk recorder reports 0 even while
  // recording.
  stop_replay(t.app);
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), false));
  status = build_status(t.app);
  EXPECT_TRUE(status.recording);
  EXPECT_EQ(status.buffer_mb, 0u);
}

TEST(ReplayControl, refresh_sets_the_tray_text_and_sends_the_status) {
  TestApp t;
  refresh_status(t.app);
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
  refresh_status(t.app);
  EXPECT_EQ(t.last_tray_text(), "Turn off instant replay");
  auto events = t.desktop.events();
  // One event for each refresh, and the second one carries the status as it is now.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "status");
  EXPECT_EQ(events[1].payload, serialize_status(build_status(t.app)));
}

TEST(ReplayControl, a_refresh_without_a_tray_still_sends_the_status) {
  TestApp t;
  // With no tray toggle, the tray text is skipped but the status event is still sent.
  t.state.tray_toggle.set(nullptr);
  refresh_status(t.app);
  EXPECT_TRUE(t.tray_texts.empty());
  EXPECT_EQ(t.desktop.events().size(), 1u);
}

TEST(ReplayControl, start_while_paused_only_marks_the_replay_as_wanted) {
  TestApp t;
  t.state.paused_for.set("Solitaire");
  // While paused, a start succeeds only as a wish: `starting` is set, no FFmpeg child is spawned
  // and the tray still offers to turn on.
  EXPECT_TRUE(start_replay(t.app));
  EXPECT_TRUE(t.state.starting);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_TRUE(testing::ffmpeg_children().empty());
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  auto status = t.desktop.wait_for_event("status", 0);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("paused_for":"Solitaire")"), std::string::npos);
}

TEST(ReplayControl, stop_while_paused_clears_the_wish_and_refreshes) {
  TestApp t;
  t.state.paused_for.set("Solitaire");
  t.state.starting = true;
  // Stopping while paused clears the wish and refreshes exactly once.
  stop_replay(t.app);
  EXPECT_FALSE(t.state.starting);
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  EXPECT_EQ(t.desktop.events().size(), 1u);
}

TEST(ReplayControl, stop_with_an_empty_slot_still_refreshes) {
  TestApp t;
  // Each stop refreshes even when the slot is empty, so two calls give two tray texts and two
  // events.
  stop_replay(t.app);
  stop_recording(t.app);
  EXPECT_EQ(t.tray_texts.size(), 2u);
  EXPECT_EQ(t.desktop.events().size(), 2u);
}

TEST(ReplayControl, a_stopped_recorder_logs_and_leaves_the_encoder) {
  TestApp t;
  testing::LogWatch log;
  t.state.encoder.set("x264");
  t.state.starting = true;
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
  stop_replay(t.app);
  EXPECT_FALSE(t.state.starting);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  // Stopping keeps the remembered encoder in the status.
  EXPECT_EQ(build_status(t.app).encoder, "x264");
  EXPECT_EQ(log.count("[recorder] stopped"), 1u);
}

TEST(ReplayControl, start_while_running_changes_nothing) {
  TestApp t;
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
  pid_t pid = t.ffmpeg_pid();
  // A start with a recorder already running reports success, keeps the same child and sends no
  // event.
  EXPECT_TRUE(start_recording(t.app));
  EXPECT_TRUE(t.state.starting);
  EXPECT_EQ(t.ffmpeg_pid(), pid);
  EXPECT_TRUE(t.desktop.events().empty());
}

TEST(ReplayControl, a_toggle_that_waited_for_a_start_stops_what_it_started) {
  TestApp t;
  testing::LogWatch log;
  std::thread toggle;
  {
    // A start from elsewhere holds the control lock while FFmpeg starts; the tray's toggle comes meanwhile.
    std::unique_lock control(t.state.replay_control);
    // The toggle thread blocks on `replay_control` until this scope ends. The 100 ms sleep gives
    // it time to reach the lock first, so that it sees the running recorder once it gets in.
    toggle = std::thread([&] { toggle_replay(t.app); });
    std::this_thread::sleep_for(100ms);
    fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
    t.state.starting = true;
  }
  toggle.join();
  // The toggle has to look at the slot after taking the lock. Otherwise it would see the empty
  // slot from before and start a second recorder.
  EXPECT_EQ(t.ffmpeg_pid(), -1) << "the toggle started a second time instead of stopping";
  EXPECT_FALSE(t.state.starting);
  EXPECT_EQ(log.count("[recorder] stopped"), 1u);
  EXPECT_TRUE(t.desktop.notifications().empty());
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
}

TEST(ReplayControl, a_missing_ffmpeg_fails_the_start_with_its_cause) {
  // A display is required so that the failure comes from the spawn rather than from the display
  // check tested at the end of this file.
  REQUIRE_X_DISPLAY();
  testing::EnvRestore restore("PATH");
  fs::path empty = testing::test_root() / "empty-path";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  TestApp t;
  auto started = start_replay(t.app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not start ffmpeg: No such file or directory (os error 2)");
  // The start error also becomes the status error and clears the wish.
  EXPECT_EQ(build_status(t.app).error, started.error());
  EXPECT_FALSE(t.state.starting);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
}

TEST(ReplayControl, a_failed_start_is_the_error_and_clears_the_wish) {
  REQUIRE_X_DISPLAY();
  TestApp t;
  // Monitor 9 is past any list this test expects, and the expected message is built from the real
  // monitor count with singular or plural wording.
  t.state.settings.with_locked([](Settings& s) { s.monitor = 9; });
  auto started = start_replay(t.app);
  ASSERT_FALSE(started);
  auto monitors = display::list_monitors().value();
  std::string expected = fmt::format("monitor 9 not found: the screen has {} monitor{} (numbered from 0)",
                                     monitors.size(), monitors.size() == 1 ? "" : "s");
  EXPECT_EQ(started.error(), expected);
  EXPECT_FALSE(t.state.starting);
  EXPECT_EQ(t.state.last_error.copy(), expected);
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  auto status = build_status(t.app);
  EXPECT_FALSE(status.recording);
  EXPECT_EQ(status.error, expected);
  EXPECT_TRUE(testing::ffmpeg_children().empty());

  // A toggle that fails raises exactly one notification: a fixed title with the start error as its
  // body.
  toggle_replay(t.app);
  auto notes = t.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], std::make_pair(std::string("Couldn't turn on instant replay"), expected));
}

TEST(ReplayControl, without_a_display_the_start_says_so) {
  testing::test_root();
  testing::EnvRestore restore("DISPLAY");
  ::unsetenv("DISPLAY");
  TestApp t;
  auto started = start_replay(t.app);
  ASSERT_FALSE(started);
  // With DISPLAY unset, the start fails with a message that names the variable.
  EXPECT_EQ(started.error(), "no X display to capture (DISPLAY is not set)");
}

}  // namespace
}  // namespace zembra
