/*
 * Tests the supervisor's loop step `supervise_once` along with the pure helpers it uses. These are
 * the pause target, restart spacing, restart log throttling, the shortening of FFmpeg lines and
 * disk progress. `SupervisorSeams` supplies time, sleeping, the monitor list and a disk-full
 * check, so a `FakeClock` can drive every timeout by hand. `SupervisorState` carries what must
 * persist between ticks, such as the last progress time, the restart deadline and the count of
 * stalls in a row. `reset_progress_clock` sets its clock before the first tick. Ticks act on the
 * app's recorder slot, its settings and the global seen-apps map. They stop or restart recorders,
 * set pauses and errors, and refresh the status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "capture/disk_buffer.h"
#include "capture/supervisor.h"
#include "capture_test_env.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;
namespace fs = std::filesystem;

// Set once at static initialisation. Every time in this file is an offset from it.
const SteadyTime kT0 = std::chrono::steady_clock::now();

// The cases imply one rule. Among the seen apps that are games or listed, the most recently seen
// one decides. It is the target only if it is listed, matching by ASCII case only, and was seen at
// most 60 s ago. The tracker's spelling is returned.
TEST(PauseTarget, table_of_seen_applications) {
  using Seen = std::map<std::string, SeenApp>;
  struct Case {
    const char* name;
    Seen seen;
    std::vector<std::string> dont_record;
    SteadyTime now;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing seen yet", {}, {"Game.exe"}, kT0, std::nullopt},
      {"a listed game in front", {{"Game.exe", {kT0, true}}}, {"Game.exe"}, kT0 + 1s, "Game.exe"},
      {"60.000 s after it was last seen still counts", {{"Game.exe", {kT0, true}}}, {"Game.exe"}, kT0 + 60s,
       "Game.exe"},
      {"60.001 s does not", {{"Game.exe", {kT0, true}}}, {"Game.exe"}, kT0 + 60001ms, std::nullopt},
      {"names differ only in ASCII case; the tracker's spelling is kept",
       {{"Game.EXE", {kT0, true}}}, {"game.exe"}, kT0 + 1s, "Game.EXE"},
      {"non-ASCII letters must match exactly", {{"Spiel-Ä.exe", {kT0, true}}}, {"spiel-ä.exe"}, kT0, std::nullopt},
      {"a listed application that is not a game pauses too", {{"obs.exe", {kT0, false}}}, {"OBS.exe"}, kT0 + 2s,
       "obs.exe"},
      {"another game came to the front later", {{"Game.exe", {kT0, true}}, {"Other.exe", {kT0 + 5s, true}}},
       {"Game.exe"}, kT0 + 6s, std::nullopt},
      {"a non-game that is not listed does not end the pause",
       {{"Game.exe", {kT0, true}}, {"explorer.exe", {kT0 + 5s, false}}}, {"Game.exe"}, kT0 + 6s, "Game.exe"},
      {"an unlisted game is never a target", {{"Game.exe", {kT0, true}}}, {}, kT0, std::nullopt},
      {"the most recent of two listed", {{"A.exe", {kT0, true}}, {"B.exe", {kT0 + 1s, false}}},
       {"a.exe", "b.exe"}, kT0 + 2s, "B.exe"},
  };
  // The case name is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(pause_target(c.seen, c.dont_record, c.now), c.expected) << c.name;
}

// A hand-driven clock for supervise_once.
struct FakeClock {
  SteadyTime now = kT0;
  // `sleep` advances `now` instead of waiting, so restart spacing costs no real time. The lambdas
  // capture `this`, so the clock must outlive the seams and must not be copied or moved after they
  // are made. By default there is a single 640×360 monitor.
  SupervisorSeams seams(std::vector<MonitorSize> monitors = {{640, 360}}) {
    SupervisorSeams s;
    s.now = [this] { return now; };
    s.sleep = [this](std::chrono::milliseconds d) { now += d; };
    s.monitors = [monitors]() -> Result<std::vector<MonitorSize>> { return monitors; };
    return s;
  }
};

// An app with a recording desktop, ticked by hand on the fake clock.
struct Supervised {
  // The progress clock starts at the fake clock's time, so stall timeouts count from `kT0`.
  explicit Supervised(Settings settings = testing::light_settings(true)) : t(std::move(settings)) {
    reset_progress_clock(state, clock.now);
  }
  TestApp t;
  testing::LogWatch log;
  FakeClock clock;
  // Built from `clock`, which has to be declared above it. Because the seams point into `clock`, a
  // `Supervised` must not be copied or moved.
  SupervisorSeams seams = clock.seams();
  SupervisorState state;
  void tick() { supervise_once(t.app, state, seams); }
};

// Saves the global seen-apps map and puts it back when the test ends.
struct SeenAppsRestore {
  std::map<std::string, SeenApp> saved = seen_apps().copy();
  ~SeenAppsRestore() { seen_apps().set(saved); }
};

// Adds one 188-byte chunk, one MPEG-TS packet, and bumps the pushed and video-packet counters. The
// supervisor reads those counters as new video.
void push_chunk(Recorder& r) {
  r.ram->buffer->with_locked([](RamBufferContents& b) {
    b.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(188));
    ++b.chunks_pushed;
    ++b.video_packets;
  });
}

TEST(Supervisor, no_new_video_for_more_than_8_s_restarts) {
  TestApp t;
  testing::LogWatch log;
  FakeClock clock;
  auto seams = clock.seams();
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), true);
  push_chunk(*recorder);
  // The last line of the log is appended to the stall message in the log.
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "first\nx11grab: the last word\n";
  fill_recorder_slot(t.app, std::move(recorder));
  SupervisorState state;
  reset_progress_clock(state, clock.now);

  // This first tick records the current video count and time, and the stall timeout is measured
  // from it.
  supervise_once(t.app, state, seams);  // the first value starts the clock
  clock.now += 8s;
  supervise_once(t.app, state, seams);  // 8.000 s is not more than 8 s
  EXPECT_NE(t.ffmpeg_pid(), -1);
  clock.now += 1ms;
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_TRUE(log.contains("[recorder] capture stalled (no new video for 8 s): restarting. x11grab: the last word\n"));
  EXPECT_TRUE(log.contains("[recorder] stopped\n"));
  EXPECT_TRUE(log.contains("[recorder] restarting the replay buffer\n"));
  // After a restart the progress time is cleared, so the next recorder starts a fresh timeout.
  EXPECT_EQ(state.last_progress, std::nullopt);
}

TEST(Supervisor, steady_progress_keeps_the_recorder_and_trims_the_buffer) {
  TestApp t;
  FakeClock clock;
  auto seams = clock.seams();
  // The 10 s clip sets the buffer's `min_seconds` to 10.
  t.state.settings.with_locked([](Settings& s) { s.clip_seconds = 10; });
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), true);
  Recorder* raw = recorder.get();
  fill_recorder_slot(t.app, std::move(recorder));
  pid_t pid = t.ffmpeg_pid();
  SupervisorState state;
  reset_progress_clock(state, clock.now);
  // Twenty ticks, each adding two chunks and 2 s, give 40 chunks over 40 s, and the recorder keeps
  // running throughout.
  for (int tick = 0; tick < 20; ++tick) {
    push_chunk(*raw);
    push_chunk(*raw);
    clock.now += 2s;
    supervise_once(t.app, state, seams);
  }
  EXPECT_EQ(t.ffmpeg_pid(), pid);
  raw->ram->buffer->with_locked([](const RamBufferContents& b) {
    EXPECT_EQ(b.min_seconds, 10u);
    EXPECT_EQ(b.chunks.size(), 12u);  // chunks without timestamps: one a second, plus two
    EXPECT_EQ(b.chunks_pushed, 40u);
  });
  // A longer clip length widens the running buffer at the next tick, without a restart.
  t.state.settings.with_locked([](Settings& s) { s.game_settings["Long"].clip_seconds = 900; });
  push_chunk(*raw);
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.ffmpeg_pid(), pid);
  EXPECT_EQ(raw->ram->buffer->copy().min_seconds, 600u);
}

TEST(Supervisor, disk_segments_beyond_the_longest_clip_plus_10_are_deleted) {
  struct Case {
    std::uint32_t clip_seconds;
    int files;
    std::size_t remain;
  };
  // Each case is {clip seconds, segment files written, files expected to remain}. With 30 s clips,
  // 50 files trim to 40 and 20 stay 20. A 3 s clip keeps 15, not 3 + 10.
  const Case cases[] = {{3, 30, 15}, {30, 50, 40}, {30, 20, 20}};
  for (const auto& c : cases) {
    TestApp t;
    FakeClock clock;
    auto seams = clock.seams();
    t.state.settings.with_locked([&](Settings& s) { s.clip_seconds = c.clip_seconds; });
    auto recorder = testing::fake_recorder(testing::app_buffer_dir(), false);
    for (int i = 0; i < c.files; ++i) {
      std::ofstream(testing::app_buffer_dir() / fmt::format("seg_{:06}.ts", i)) << "x";
    }
    std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "";
    fill_recorder_slot(t.app, std::move(recorder));
    SupervisorState state;
    reset_progress_clock(state, clock.now);
    // A single tick trims, keeping the newest segments and leaving `ffmpeg.log` in place.
    supervise_once(t.app, state, seams);
    auto left = list_segments(testing::app_buffer_dir());
    ASSERT_EQ(left.size(), c.remain) << c.clip_seconds;
    EXPECT_EQ(left.back().index, static_cast<std::uint32_t>(c.files - 1));
    EXPECT_TRUE(fs::exists(testing::app_buffer_dir() / "ffmpeg.log"));
    stop_replay(t.app);
    // The buffer folder is emptied so the next case starts from nothing.
    fs::remove_all(testing::app_buffer_dir());
  }
}

TEST(Supervisor, an_ended_ffmpeg_leaves_its_last_log_line_as_the_error) {
  TestApp t;
  testing::LogWatch log;
  FakeClock clock;
  auto seams = clock.seams();
  // The child runs `sh -c "exit 1"` and is reaped before the tick, so the tick sees an ended
  // FFmpeg.
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), true, {"sh", "-c", "exit 1"});
  recorder->child.wait();
  // The trailing "\r\n" is stripped from the line that becomes the error.
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "Cannot load libcuda.so.1\r\n";
  fill_recorder_slot(t.app, std::move(recorder));
  SupervisorState state;
  reset_progress_clock(state, clock.now);
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_EQ(t.state.last_error.copy(), "Cannot load libcuda.so.1");
  std::string text = log.text();
  auto stopped = text.find("[recorder] stopped\n");
  auto ended = text.find("[recorder] ffmpeg stopped unexpectedly: Cannot load libcuda.so.1\n");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(ended, std::string::npos);
  // "stopped" is logged before the line that reports the unexpected end.
  EXPECT_LT(stopped, ended);
  auto status = t.desktop.wait_for_event("status", 0);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("recording":false)"), std::string::npos);
  EXPECT_NE(status->find(R"("error":"Cannot load libcuda.so.1")"), std::string::npos);
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
}

TEST(Supervisor, an_ffmpeg_killed_without_a_word_still_leaves_an_error) {
  TestApp t;
  FakeClock clock;
  auto seams = clock.seams();
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), true);
  // With the child killed and an empty log, the error falls back to the signal number.
  recorder->child.signal(SIGKILL);
  recorder->child.wait();
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "";
  fill_recorder_slot(t.app, std::move(recorder));
  SupervisorState state;
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.state.last_error.copy(), "ffmpeg stopped unexpectedly (signal 9)");
}

TEST(Supervisor, a_changed_monitor_list_restarts_and_a_failed_query_does_not) {
  TestApp t;
  testing::LogWatch log;
  FakeClock clock;
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
  SupervisorState state;
  reset_progress_clock(state, clock.now);

  auto unknown = clock.seams();
  // A failed monitor query leaves the recorder running.
  unknown.monitors = []() -> Result<std::vector<MonitorSize>> { return fail("cannot open the X display :9"); };
  supervise_once(t.app, state, unknown);
  EXPECT_NE(t.ffmpeg_pid(), -1);

  // The two-monitor list counts as a change. It is logged first, then the recorder stops and
  // restarts, in that order.
  supervise_once(t.app, state, clock.seams({{640, 360}, {1280, 720}}));
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  std::string text = log.text();
  auto changed = text.find("[recorder] screen resolution changed\n");
  auto stopped = text.find("[recorder] stopped\n");
  auto restarting = text.find("[recorder] restarting the replay buffer\n");
  ASSERT_NE(changed, std::string::npos);
  EXPECT_LT(changed, stopped);
  EXPECT_LT(stopped, restarting);
}

TEST(Supervisor, a_listed_game_pauses_until_60_s_after_it_was_last_seen) {
  SeenAppsRestore restore;
  TestApp t;
  testing::LogWatch log;
  FakeClock clock;
  auto seams = clock.seams();
  // The setting is spelled "game.EXE" while the tracker saw "Game.exe", and the ASCII-case match
  // still pauses.
  t.state.settings.with_locked([](Settings& s) { s.game_settings["game.EXE"].dont_record = true; });
  fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
  t.state.starting = true;
  SupervisorState state;
  reset_progress_clock(state, clock.now);

  seen_apps().set({{"Game.exe", SeenApp{clock.now, true}}});
  clock.now += 2s;
  // Two seconds after the game was seen, the recorder is stopped and `paused_for` is set.
  // `starting` stays true, so the replay can come back when the pause ends.
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_EQ(t.state.paused_for.copy(), "Game.exe");
  EXPECT_TRUE(t.state.starting);
  std::string text = log.text();
  auto paused = text.find("[recorder] paused: Game.exe is set to Don't record\n");
  ASSERT_NE(paused, std::string::npos);
  EXPECT_NE(text.find("[recorder] stopped\n", paused), std::string::npos);
  auto status = build_status(t.app);
  EXPECT_FALSE(status.recording);
  EXPECT_EQ(status.paused_for, "Game.exe");
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  std::size_t events = t.desktop.events().size();

  // 32 s since the game was seen, so the pause holds and no event is sent.
  clock.now += 30s;  // still within 60 s: nothing changes
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.desktop.events().size(), events);

  // The user turns the replay off while paused: the pause ends later without a start.
  stop_replay(t.app);
  // 63 s since the game was seen, past 60, so the pause ends. Because the wish was cleared by the
  // stop, nothing is started.
  clock.now += 31s;
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.state.paused_for.copy(), std::nullopt);
  EXPECT_TRUE(log.contains("[recorder] resumed after Game.exe"));
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_TRUE(testing::ffmpeg_children().empty());
}

TEST(Supervisor, an_empty_dont_record_list_clears_a_pause) {
  SeenAppsRestore restore;
  TestApp t;
  FakeClock clock;
  // A pause with no listed app behind it is cleared at the next tick, even with an empty recorder
  // slot.
  t.state.paused_for.set("Game.exe");
  seen_apps().set({{"Game.exe", SeenApp{clock.now, true}}});
  SupervisorState state;
  supervise_once(t.app, state, clock.seams());
  EXPECT_EQ(t.state.paused_for.copy(), std::nullopt);
}

TEST(SupervisorRestart, spacing_and_errors_over_a_run_of_failures) {
  using std::chrono::milliseconds;
  struct Step {
    RecorderFailure failure;
    bool produced_video;
    RestartPlan expected;
  };
  // All the steps share one state, so each expectation depends on the steps before it. A failure
  // without video doubles the wait (2, 4, 8 … 32 s), and the wait is capped at 60 s.
  const Step steps[] = {
      // Ends before any video: 2, 4, 8 s ... with the error shown.
      {RecorderFailure::Ended, false, {2000ms, true}},
      {RecorderFailure::Ended, false, {4000ms, true}},
      {RecorderFailure::Ended, false, {8000ms, true}},
      // An end after video: back in 1 s, the spacing starts over.
      {RecorderFailure::Ended, true, {1000ms, true}},
      // A stall after video: at once, nothing shown; a second one in a row is spaced and shown.
      {RecorderFailure::Stalled, true, {0ms, false}},
      {RecorderFailure::Stalled, false, {2000ms, true}},
      {RecorderFailure::Stalled, false, {4000ms, true}},
      // A first stall of a recorder that never showed video is spaced but not yet shown.
      {RecorderFailure::Ended, false, {8000ms, true}},
      {RecorderFailure::Stalled, false, {16000ms, false}},
      {RecorderFailure::Stalled, false, {32000ms, true}},
      {RecorderFailure::Stalled, false, {60000ms, true}},
      {RecorderFailure::Stalled, false, {60000ms, true}},
  };
  SupervisorState state;
  int i = 0;
  for (const auto& step : steps) EXPECT_EQ(plan_restart(state, step.failure, step.produced_video), step.expected) << i++;
}

// The first restart is logged. Those at 3 s and 59 s are quiet. The one at 60 s is logged and
// counts the 2 quiet ones. The one at 61 s is quiet, and the one at 130 s counts that 1. At 200 s
// nothing was held back, so the note is empty.
TEST(SupervisorRestart, restarts_are_logged_once_a_minute_with_a_count) {
  SupervisorState state;
  EXPECT_FALSE(restart_logging(state, kT0).quiet);
  EXPECT_TRUE(restart_logging(state, kT0 + 3s).quiet);
  EXPECT_TRUE(restart_logging(state, kT0 + 59s).quiet);
  auto next = restart_logging(state, kT0 + 60s);
  EXPECT_FALSE(next.quiet);
  EXPECT_EQ(next.note, " (2 more restarts since the last one logged)");
  EXPECT_TRUE(restart_logging(state, kT0 + 61s).quiet);
  EXPECT_EQ(restart_logging(state, kT0 + 130s).note, " (1 more restart since the last one logged)");
  EXPECT_EQ(restart_logging(state, kT0 + 200s).note, "");
}

TEST(SupervisorRestart, ffmpeg_lines_are_cut_between_characters) {
  EXPECT_EQ(cut_ffmpeg_line("short"), "short");
  EXPECT_EQ(cut_ffmpeg_line(std::string(300, 'a')), std::string(300, 'a'));
  // Lines over 300 bytes keep 300 bytes and get an ellipsis, while exactly 300 bytes stay whole.
  EXPECT_EQ(cut_ffmpeg_line(std::string(5000, 'a')), std::string(300, 'a') + "…");
  // "é" is two bytes; one that would be split at the limit goes whole.
  std::string accents = std::string(299, 'a') + "éé";
  // Byte 300 would be the first byte of the first "é", so the cut falls after byte 299.
  EXPECT_EQ(cut_ffmpeg_line(accents), std::string(299, 'a') + "…");
}

// The cases show the result is one past the index of the newest segment that is both closed,
// meaning a later segment exists, and non-empty, or 0 if there is none. With segments 7, 8 and 9,
// where 8 is empty, segment 7 gives 8.
TEST(SupervisorRestart, disk_progress_counts_complete_segments_that_hold_video) {
  auto seg = [](std::uint32_t index) {
    return SegmentEntry{index, fmt::format("/b/seg_{:06}.ts", index)};
  };
  struct Case {
    const char* name;
    std::vector<SegmentEntry> segments;
    std::set<std::uint32_t> empty;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"no segment", {}, {}, 0},
      {"only the first, still open", {seg(0)}, {}, 0},
      {"an empty first segment that died", {seg(0)}, {0}, 0},
      {"the first closed by the second", {seg(0), seg(1)}, {}, 1},
      {"a closed but empty segment is no video", {seg(0), seg(1)}, {0}, 0},
      {"the newest closed one that holds something", {seg(7), seg(8), seg(9)}, {8}, 8},
  };
  for (const auto& c : cases) {
    // A fake size function: 1000 bytes unless the case marks the segment empty, and 0 for any
    // unknown path.
    auto size = [&](const fs::path& p) -> std::uintmax_t {
      for (const auto& s : c.segments) {
        if (s.path == p) return c.empty.contains(s.index) ? 0 : 1000;
      }
      return 0;
    };
    EXPECT_EQ(disk_progress(c.segments, size), c.expected) << c.name;
  }
}

TEST(Supervisor, an_ffmpeg_that_dies_on_an_empty_first_segment_is_spaced_and_its_error_stays) {
  TestApp t(testing::light_settings(false));
  testing::LogWatch log;
  FakeClock clock;
  auto seams = clock.seams();
  // With the disk reported full, the error becomes `kDiskFullError` even though FFmpeg's log line
  // is empty.
  seams.disk_full = [](const fs::path&) { return true; };
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), false, {"sh", "-c", "exit 1"});
  recorder->child.wait();
  std::ofstream(testing::app_buffer_dir() / "seg_000000.ts");  // opened, then nothing
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "";
  fill_recorder_slot(t.app, std::move(recorder));
  t.state.starting = true;
  SupervisorState state;
  reset_progress_clock(state, clock.now);
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  // This recorder produced no video, so its restart waits out the first spacing of 2 s.
  EXPECT_EQ(state.restart_due, clock.now + 2s) << "no video came, so the restart waits for the spacing";
  EXPECT_EQ(t.state.last_error.copy(), kDiskFullError);
  EXPECT_EQ(build_status(t.app).error, kDiskFullError);
  EXPECT_TRUE(log.contains("[recorder] ffmpeg stopped unexpectedly: \n"));
  t.state.starting = false;
}

TEST(Supervisor, a_second_stall_in_a_row_shows_that_ffmpeg_stopped_producing_video) {
  Supervised s;
  TestApp& t = s.t;
  fs::create_directories(testing::app_buffer_dir());
  // One 2000-byte line, so every stall message carries it cut to 300 bytes.
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << std::string(2000, 'x') << "\n";
  for (int stall = 1; stall <= 2; ++stall) {
    fill_recorder_slot(t.app, testing::fake_recorder(testing::app_buffer_dir(), true));
    // A tick on an unchanged clock starts the timeout for this recorder.
    s.tick();
    s.clock.now += 30s;
    s.tick();
    EXPECT_NE(t.ffmpeg_pid(), -1) << "a recorder without video yet gets 30 s";
    s.clock.now += 1ms;
    s.tick();
    EXPECT_EQ(t.ffmpeg_pid(), -1) << stall;
    // The first stall leaves the error empty, and the second in a row shows `kStalledError`.
    EXPECT_EQ(t.state.last_error.copy(), stall == 1 ? "" : kStalledError) << stall;
  }
  // Each stall logged FFmpeg's line cut short, and the second came within a minute of the first.
  EXPECT_EQ(s.log.count("[recorder] capture stalled (no video within 30 s of the start): restarting. " +
                        std::string(300, 'x') + "…\n"),
            1u);
  // Video from a later recorder clears the error.
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), true);
  // A recorder with video clears the error and resets the count of stalls in a row.
  push_chunk(*recorder);
  fill_recorder_slot(t.app, std::move(recorder));
  s.tick();
  EXPECT_EQ(t.state.last_error.copy(), "");
  EXPECT_EQ(s.state.stalls_in_row, 0);
}

// A failed recorder's buffer stays for saves while the next one starts and until that one has a whole chunk: a
// restart never throws away footage that a save could still use.
TEST(Supervisor, a_restart_keeps_the_ram_buffer_until_the_next_recorder_has_a_chunk) {
  Supervised s;
  TestApp& t = s.t;
  auto failing = testing::fake_recorder(testing::app_buffer_dir(), true);
  auto old_buffer = failing->ram->buffer;
  // Ten keyframe chunks one second apart, at the 90 kHz MPEG-TS clock.
  for (std::uint64_t second = 1; second <= 10; ++second) testing::push_keyframe_chunk(*old_buffer, second * 90000);
  fill_recorder_slot(t.app, std::move(failing));
  s.tick();
  s.clock.now += 8001ms;
  s.tick();  // stalled: stopped, and (the replay not wanted here) not started again
  EXPECT_EQ(t.ffmpeg_pid(), -1);
  EXPECT_TRUE(s.log.contains("[recorder] the buffer is kept for saves until the new recorder has video\n"));
  auto cut = footage_to_cut(t.app);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->ram, old_buffer);
  // Drops this test's reference so that the final `use_count` check sees only `old_buffer`.
  cut.reset();
  // The buffer was trimmed to the 5 s clip (and 2 chunks more) while it ran.
  EXPECT_EQ(build_status(t.app).buffer_seconds, 6u);

  // The next recorder has seen its tables but no keyframe yet: saves still cut from the old buffer.
  auto next = testing::fake_recorder(testing::app_buffer_dir(), true);
  auto new_buffer = next->ram->buffer;
  fill_recorder_slot(t.app, std::move(next));
  s.tick();
  EXPECT_EQ(footage_to_cut(t.app)->ram, old_buffer);
  // Its first whole chunk: the old buffer goes.
  testing::push_keyframe_chunk(*new_buffer, 100 * 90000);
  testing::push_keyframe_chunk(*new_buffer, 101 * 90000);
  s.clock.now += 2s;
  s.tick();
  EXPECT_EQ(t.state.kept_footage.copy(), nullptr);
  EXPECT_EQ(footage_to_cut(t.app)->ram, new_buffer);
  // Only the local `old_buffer` still holds it, so neither the app nor the supervisor keeps a
  // reference.
  EXPECT_EQ(old_buffer.use_count(), 1) << "nothing holds the old buffer any more";
}

TEST(Supervisor, a_disk_recorder_that_ended_leaves_its_segments_beside_the_buffer_folder_until_turned_off) {
  Supervised s(testing::light_settings(false));
  TestApp& t = s.t;
  fs::remove_all(testing::app_buffer_dir());
  auto recorder = testing::fake_recorder(testing::app_buffer_dir(), false, {"sh", "-c", "exit 1"});
  recorder->child.wait();
  for (int i = 0; i < 3; ++i) {
    // Each segment holds a single keyframe packet, one second apart.
    auto key = testing::keyframe_packet((i + 1) * 90000);
    std::ofstream(testing::app_buffer_dir() / fmt::format("seg_{:06}.ts", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), key.size());
  }
  std::ofstream(testing::app_buffer_dir() / "ffmpeg.log") << "gone\n";
  fill_recorder_slot(t.app, std::move(recorder));
  // One tick on the ended disk recorder moves its segments into the kept folder and removes the
  // buffer folder.
  s.tick();
  fs::path kept_dir = kept_segments_dir(testing::app_buffer_dir());
  auto cut = footage_to_cut(t.app);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->segments_dir, kept_dir);
  // The kept segments are no longer being written.
  EXPECT_FALSE(cut->writing);
  EXPECT_EQ(list_segments(kept_dir).size(), 3u);
  EXPECT_FALSE(fs::exists(testing::app_buffer_dir())) << "the next start gets an empty folder";

  // Turning off deletes the kept folder, and saves then have no footage to cut.
  stop_replay(t.app);
  EXPECT_FALSE(fs::exists(kept_dir));
  EXPECT_EQ(footage_to_cut(t.app), nullptr);

  // What a run that ended without letting go left there goes with the next start, whether or not it starts.
  fs::create_directories(kept_dir);
  (void)start_replay(t.app);
  EXPECT_FALSE(fs::exists(kept_dir));
  stop_replay(t.app);
}

TEST(Supervisor, a_failed_first_start_is_notified_and_without_auto_start_nothing_starts) {
  testing::test_root();
  testing::EnvRestore restore("DISPLAY");
  ::unsetenv("DISPLAY");
  std::stop_source stopped;
  // The stop is requested before the calls, so `run_supervisor` does its start-up and then
  // returns.
  stopped.request_stop();
  {
    TestApp t;
    // Without auto start there is no start attempt, so there is no notification and no wish.
    run_supervisor(t.app, /*auto_start=*/false, SupervisorSeams{}, stopped.get_token());
    EXPECT_TRUE(t.desktop.notifications().empty());
    EXPECT_FALSE(t.state.starting);
  }
  TestApp t;
  // With auto start and no display, the first start fails, raises one notification and clears the
  // wish.
  run_supervisor(t.app, /*auto_start=*/true, SupervisorSeams{}, stopped.get_token());
  auto notes = t.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Couldn't turn on instant replay");
  EXPECT_EQ(notes[0].second, "no X display to capture (DISPLAY is not set)");
  EXPECT_FALSE(t.state.starting);
}

}  // namespace
}  // namespace zembra
