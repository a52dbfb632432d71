// The recorder against a real X server and a real FFmpeg: what the buffers hold, how a stop ends, and how the
// supervisor brings a broken FFmpeg back. Each test records the whole (small) test screen at 30 fps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "av_sync.h"
#include "capture/disk_buffer.h"
#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "capture/replay.h"
#include "capture/supervisor.h"
#include "capture_test_env.h"
#include "fakes/outside_process.h"
#include "private_servers.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestApp;

std::string probe_streams(const fs::path& file) {
  auto out = proc::run({.program = "ffprobe",
                        .args = {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                 file.string()}},
                       20s);
  if (!out) return "";
  // The streams are listed once inside the program and once on their own.
  auto blank = out->out.find("\n\n");
  return blank == std::string::npos ? out->out : out->out.substr(0, blank + 1);
}

// Writes what a saver would take: the tables, the newest chunks and the current one.
fs::path write_snapshot(const RamSnapshot& snap) {
  fs::path out = testing::test_root() / "snapshot.ts";
  std::ofstream file(out, std::ios::binary);
  file.write(reinterpret_cast<const char*>(snap.pat.data()), 188);
  file.write(reinterpret_cast<const char*>(snap.pmt.data()), 188);
  for (const auto& chunk : snap.chunks) file.write(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  file.write(reinterpret_cast<const char*>(snap.current->data()), snap.current->size());
  return out;
}

std::shared_ptr<RamReplayBuffer> running_buffer(TestApp& t) {
  return t.state.recorder.with_locked([](const RecorderPtr& r) -> std::shared_ptr<RamReplayBuffer> {
    return r && r->ram ? r->ram->buffer : nullptr;
  });
}

std::string screen_size() {
  auto monitors = display::list_monitors().value();
  return fmt::format("{},{}", monitors[0].width, monitors[0].height);
}

TEST(RecorderLive, a_started_replay_says_so_and_its_ram_buffer_plays) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  ASSERT_TRUE(start_replay(t.app));
  EXPECT_TRUE(log.contains("[recorder] started: x264, 30 fps, native, monitor 0, buffer in RAM\n"));
  EXPECT_TRUE(fs::exists(testing::app_buffer_dir() / "ffmpeg.log"));
  EXPECT_EQ(t.last_tray_text(), "Turn off instant replay");
  auto event = t.desktop.wait_for_event("status", 0);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find(R"("recording":true,"encoder":"x264","error":"")"), std::string::npos) << *event;

  ASSERT_TRUE(testing::wait_until([&] { return t.chunks_pushed() >= 3; }, 30s)) << testing::read_text(
      testing::app_buffer_dir() / "ffmpeg.log");
  auto buffer = running_buffer(t);
  buffer->with_locked([](const RamBufferContents& b) {
    ASSERT_TRUE(b.pat && b.pmt);
    EXPECT_EQ(ts_pid(b.pat->data()), kPatPid);
    EXPECT_EQ(ts_pid(b.pmt->data()), kPmtPid);
    EXPECT_EQ(b.min_seconds, 5u);
  });
  auto snap = snapshot_newest_chunks(*buffer, 2);
  ASSERT_TRUE(snap);
  EXPECT_EQ(probe_streams(write_snapshot(*snap)), "h264," + screen_size() + "\n");
}

TEST(RecorderLive, the_disk_buffer_writes_segments_that_the_supervisor_prunes) {
  REQUIRE_X_DISPLAY();
  Settings settings = testing::light_settings(false);
  settings.clip_seconds = 3;  // keep 5 + 10 segments
  TestApp t(settings);
  testing::LogWatch log;
  ASSERT_TRUE(start_replay(t.app));
  EXPECT_TRUE(log.contains("buffer in disk\n"));
  EXPECT_EQ(build_status(t.app).buffer_mb, 0u);
  EXPECT_TRUE(build_status(t.app).recording);

  ASSERT_TRUE(testing::wait_until([] { return list_segments(testing::app_buffer_dir()).size() >= 18; }, 30s, 250ms));
  auto before = list_segments(testing::app_buffer_dir());
  // The last minutes of the user's screen and sound are theirs alone.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(testing::app_buffer_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(testing::app_buffer_dir() / "ffmpeg.log"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(before.front().path), fs::perms::owner_read | fs::perms::owner_write);
  for (std::size_t i = 0; i + 1 < before.size(); ++i) {
    auto bytes = testing::read_text(before[i].path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x47);
  }
  SupervisorState state;
  reset_progress_clock(state, std::chrono::steady_clock::now());
  supervise_once(t.app, state, SupervisorSeams{});
  auto after = list_segments(testing::app_buffer_dir());
  EXPECT_GE(after.size(), 15u);
  EXPECT_LE(after.size(), 16u);
  EXPECT_GE(after.front().index, before.front().index + 2);
  EXPECT_TRUE(fs::exists(testing::app_buffer_dir() / "ffmpeg.log"));
}

TEST(RecorderLive, a_stop_ends_within_2_5_s_and_leaves_nothing_running) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  ASSERT_TRUE(start_replay(t.app));
  ASSERT_TRUE(testing::wait_until([&] { return t.chunks_pushed() >= 1; }, 30s));
  auto started = std::chrono::steady_clock::now();
  stop_recording(t.app);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2500ms) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(testing::ffmpeg_children().empty());
  EXPECT_TRUE(log.contains("[recorder] stopped\n"));
  EXPECT_EQ(t.last_tray_text(), "Turn on instant replay");
  EXPECT_FALSE(build_status(t.app).recording);
  EXPECT_EQ(build_status(t.app).encoder, "x264");
}

TEST(RecorderLive, two_overlapping_starts_leave_one_ffmpeg) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  Result<void> a, b;
  std::thread first([&] { a = start_replay(t.app); });
  std::thread second([&] { b = start_recording(t.app); });
  first.join();
  second.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::ffmpeg_children().size(), 1u);
  stop_replay(t.app);
  EXPECT_TRUE(testing::ffmpeg_children().empty());
}

TEST(RecorderLive, a_successful_start_clears_an_earlier_error_and_empties_the_folder) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  fs::create_directories(testing::app_buffer_dir());
  std::ofstream(testing::app_buffer_dir() / "seg_000003.ts") << "old";
  std::ofstream(testing::app_buffer_dir() / "leftover.txt") << "old";
  t.state.last_error.set("the key F8 is already taken by another program");
  ASSERT_TRUE(start_replay(t.app));
  EXPECT_EQ(t.state.last_error.copy(), "");
  EXPECT_FALSE(fs::exists(testing::app_buffer_dir() / "seg_000003.ts"));
  EXPECT_FALSE(fs::exists(testing::app_buffer_dir() / "leftover.txt"));
}

TEST(RecorderLive, a_folder_that_is_not_the_apps_own_is_never_emptied_whole) {
  REQUIRE_X_DISPLAY();
  fs::path other = testing::test_root() / "elsewhere";
  fs::create_directories(other);
  std::ofstream(other / "keep.txt") << "mine";
  std::ofstream(other / "seg_000001.ts") << "old";
  EXPECT_FALSE(is_app_buffer_folder(other));
  EXPECT_FALSE(is_app_buffer_folder(testing::test_root() / "buffer"));
  EXPECT_TRUE(is_app_buffer_folder(testing::app_buffer_dir()));
  auto recorder = start_recorder(testing::light_settings(false), "x264", other, nullptr);
  ASSERT_TRUE(recorder) << recorder.error();
  stop_recorder(std::move(*recorder));
  EXPECT_TRUE(fs::exists(other / "keep.txt"));
  EXPECT_TRUE(fs::exists(other / "ffmpeg.log"));
}

// The disk buffer's complete segments (all but the newest, which FFmpeg still writes) joined into one file.
fs::path join_complete_segments() {
  auto segments = list_segments(testing::app_buffer_dir());
  fs::path out = testing::test_root() / "segments.ts";
  std::ofstream file(out, std::ios::binary);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) file << testing::read_text(segments[i].path);
  return out;
}

class RecorderSync : public ::testing::TestWithParam<bool> {};

// A scene that cuts every 0.5 s, to a white flash with a beep played at the same instant, recorded with sound
// from the sound server: one keyframe a second whatever the cuts, a buffer that comes to cover the longest clip,
// and every flash within one frame of its beep.
TEST_P(RecorderSync, flashes_and_beeps_stay_together_and_keyframes_come_once_a_second) {
  const bool ram = GetParam();
  if (auto missing = testing::PrivatePulse::missing_programs()) GTEST_SKIP() << *missing;
  auto display = testing::PrivateDisplay::start(640, 360);
  ASSERT_TRUE(display) << "Xvfb could not start";
  auto pulse = testing::PrivatePulse::start(
      std::string("sync-") + (ram ? "ram" : "disk"),
      "load-module module-null-sink sink_name=game rate=48000 channels=2\nset-default-sink game\n");
  ASSERT_TRUE(pulse) << pulse.error();
  // Played from outside the test's process tree, as a game plays: the app leaves out its own.
  auto marker = testing::OutsideProcess::start({.program = ZEMBRA_AV_MARKER,
                                                .args = {"--period-ms", "500", "--flash-ms", "200", "--latency-ms",
                                                         "50"},
                                                .stdout_mode = proc::Stdio::Pipe,
                                                .extra_env = (*pulse)->env()});
  ASSERT_TRUE(marker) << marker.error();
  avsync::MarkerLog marker_log(marker->stdout_pipe.get());
  ASSERT_TRUE(testing::wait_until([&] { return avsync::plays_sound(marker->pid()); }, 10s));

  Settings settings = testing::light_settings(ram);
  settings.record_system_audio = true;
  // Ten seconds hold twenty flashes: enough to judge when a starved grab misses some.
  settings.clip_seconds = 10;
  TestApp t(settings);
  ASSERT_TRUE(start_replay(t.app));
  // A loaded machine may take seconds to start the recording; the buffer must still come to cover the longest clip,
  // in RAM from a chunk that opens with a keyframe once the older ones are let go.
  auto covers_the_clip = [&] {
    if (build_status(t.app).buffer_seconds < settings.clip_seconds) return false;
    if (!ram) return true;
    auto buffer = running_buffer(t);
    if (!buffer) return false;
    auto covered = buffer->with_locked([](const RamBufferContents& b) { return seconds_covered_from(b, 0); });
    return covered && *covered >= settings.clip_seconds;
  };
  ASSERT_TRUE(testing::wait_until(covers_the_clip, 60s, 250ms)) << "the buffer never came to cover the longest clip";
  const double origin = t.state.recorder.with_locked([](const RecorderPtr& r) {
    return std::chrono::duration<double>(r->origin.steady.time_since_epoch()).count();
  });

  fs::path recording;
  if (ram) {
    auto buffer = running_buffer(t);
    auto covered = buffer->with_locked([](const RamBufferContents& b) { return seconds_covered_from(b, 0); });
    ASSERT_TRUE(covered) << "the oldest chunk should open with a keyframe by now";
    EXPECT_GE(*covered, settings.clip_seconds) << "the stored chunks must cover the longest clip";
    auto snap = snapshot_newest_chunks(*buffer, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(snap);
    recording = write_snapshot(*snap);
  } else {
    recording = join_complete_segments();
  }
  auto stopping = std::chrono::steady_clock::now();
  stop_replay(t.app);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2500ms) << "a stop with sound takes too long";
  marker->signal(SIGTERM);

  auto frames = avsync::video_frames(recording);
  ASSERT_TRUE(frames) << frames.error();
  const auto keyframes = std::count_if(frames->begin(), frames->end(), [](const avsync::VideoFrame& f) { return f.key; });
  ASSERT_GE(keyframes, 5) << "a recording of 10 s has GOPs to judge";
  // Every frame keeps the stamp of its grab, and a keyframe comes at the first frame a second or more after the one
  // before. On a loaded machine the grab leaves holes, and a GOP then lasts until the first frame after the hole;
  // a keyframe at a scene cut would split a GOP into pieces of half a second or less, and a GOP counted in frames
  // would hold frames past the second.
  std::string gops;
  for (const auto& f : *frames) if (f.key) gops += fmt::format(" {:.3f}", f.time);
  for (const auto& f : avsync::frames_against_keyframe_rule(*frames, 10 * settings.fps)) {
    ADD_FAILURE() << (f.key ? "a keyframe too early" : "no keyframe a second after the last") << " at "
                  << fmt::format("{:.3f}", f.time) << "; keyframes at" << gops;
  }
  auto marks = avsync::find_marks(recording);
  ASSERT_TRUE(marks) << marks.error();
  // The marker is a program like any other: on a loaded machine its flash reaches the screen late now and then.
  // Each flash is judged from when the marker had it drawn, found on the monotonic clock through the recording's
  // timeline, whose second 0 is the origin (the muxer starts its stamps kMuxerDelay in).
  constexpr double kMuxerDelay = 1.4;
  auto played = marker_log.flashes();
  double clock_minus_recording = avsync::clock_minus_recording(*marks, played, origin - kMuxerDelay);
  auto pairs = avsync::pairs_without_marker_lateness(*marks, played,
                                                     [&](double at) { return at + clock_minus_recording; });
  std::string seen;
  for (const auto& p : pairs) {
    seen += fmt::format(" {:+.0f} (gaps {:.0f}, {:.0f})", p.offset * 1000, p.frame_gap * 1000, p.gap_after * 1000);
  }
  seen += "; as read:";
  for (double o : avsync::offsets(*marks)) seen += fmt::format(" {:+.0f}", o * 1000);
  std::printf("flash-to-beep offsets (ms):%s\n", seen.c_str());
  ASSERT_GE(pairs.size(), 6u) << marks->flashes.size() << " flashes, " << marks->beeps.size() << " beeps, "
                              << played.size() << " flashes told by the marker";
  // In sync, a flash shows on the first picture taken after it was drawn, stamped to within a few milliseconds:
  // at 30 fps within one frame of its beep. On a busy machine a grab comes late (a gap before the flash), or its
  // picture is taken late after its stamp (up to the next frame's): the flash is then within that gap. One pair in
  // ten may miss; a recording out of sync misses them all but those after the longest holes.
  // The sound's own path puts a steady few milliseconds between a beep and its flash; the median judges that
  // steady part, and each pair is judged around it, so that it is not counted again against a late picture.
  constexpr double kStampError = 0.007;
  std::vector<double> offsets;
  for (const auto& p : pairs) offsets.push_back(p.offset);
  std::sort(offsets.begin(), offsets.end());
  const double median = offsets[offsets.size() / 2];
  EXPECT_LE(std::abs(median), 0.040) << "the median is off; offsets in ms:" << seen;
  std::size_t in_sync = std::count_if(pairs.begin(), pairs.end(), [&](const avsync::FlashPair& p) {
    const double around_median = p.offset - median;
    return around_median <= std::max(p.gap_after, 0.033) + kStampError &&
           around_median >= -std::max(p.frame_gap, 0.033) - kStampError;
  });
  EXPECT_GE(in_sync * 10, pairs.size() * 9) << "offsets in ms:" << seen;
}

INSTANTIATE_TEST_SUITE_P(Buffers, RecorderSync, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ram" : "disk"; });

// Runs the supervisor loop for the test's length; stopped before the app goes.
struct SupervisorThread {
  std::jthread thread;
  explicit SupervisorThread(App app, SupervisorSeams seams = {}) : thread([app, seams](std::stop_token stop) {
    run_supervisor(app, /*auto_start=*/true, seams, stop);
  }) {}
};

// The pauses the supervisor asks its clock for, each slept for real.
struct PausesAsked {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  SupervisorSeams seams() {
    SupervisorSeams s;
    s.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mutex);
        asked.push_back(d);
      }
      std::this_thread::sleep_for(d);
    };
    return s;
  }
  std::vector<std::chrono::milliseconds> copy() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

// The end is seen at the next tick and the new FFmpeg follows after the 1 s pause. How long that takes in all is
// up to the machine: the pause asked shows the promise, the bounds only leave a busy machine room while a
// recorder that is never replaced still fails.
TEST(RecorderLive, a_killed_ffmpeg_is_replaced_after_a_1_s_pause_and_records_again) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  PausesAsked pauses;
  SupervisorThread supervisor(t.app, pauses.seams());
  ASSERT_TRUE(testing::wait_until([&] { return t.chunks_pushed() >= 1; }, kFirstVideoLimit));
  pid_t old_pid = t.ffmpeg_pid();
  ASSERT_GT(old_pid, 0);
  ::kill(old_pid, SIGKILL);
  pid_t new_pid = -1;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        new_pid = t.ffmpeg_pid();
        return new_pid > 0 && new_pid != old_pid;
      },
      kSupervisorTick + kRestartAfterEnd + 15s, 20ms))
      << "no new FFmpeg; the log:\n" << log.text();
  EXPECT_EQ(pauses.copy(), std::vector<std::chrono::milliseconds>{kRestartAfterEnd});
  EXPECT_TRUE(log.contains("[recorder] ffmpeg stopped unexpectedly: "));
  EXPECT_FALSE(testing::process_alive(old_pid));
  // The new FFmpeg fills a buffer of its own, given the time the supervisor gives any recorder for its first video.
  ASSERT_TRUE(testing::wait_until([&] { return t.ffmpeg_pid() == new_pid && t.chunks_pushed() >= 2; },
                                  kFirstVideoLimit))
      << testing::read_text(testing::app_buffer_dir() / "ffmpeg.log");
  // The end stays the status error until the new recorder has produced video; the tick after that clears it.
  EXPECT_TRUE(testing::wait_until([&] { return t.state.last_error.copy().empty(); }, 3 * kSupervisorTick + 10s))
      << "the error left: " << t.state.last_error.copy();
  EXPECT_TRUE(build_status(t.app).recording);
  EXPECT_EQ(t.ffmpeg_pid(), new_pid);
}

// Generous for a loaded two-core machine: the stall shows after 8 to 10 s, then FFmpeg is stopped and started.
TEST(RecorderLive, a_frozen_ffmpeg_is_restarted_within_20_s) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  SupervisorThread supervisor(t.app);
  ASSERT_TRUE(testing::wait_until([&] { return t.chunks_pushed() >= 1; }, 30s));
  pid_t old_pid = t.ffmpeg_pid();
  ASSERT_GT(old_pid, 0);
  ::kill(old_pid, SIGSTOP);
  auto frozen = std::chrono::steady_clock::now();
  bool restarted = testing::wait_until(
      [&] {
        pid_t pid = t.ffmpeg_pid();
        return pid > 0 && pid != old_pid;
      },
      20s, 50ms);
  if (!restarted) ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(restarted);
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 20s);
  EXPECT_TRUE(log.contains("[recorder] capture stalled (no new video for 8 s): restarting."));
  EXPECT_TRUE(log.contains("[recorder] restarting the replay buffer\n"));
  EXPECT_FALSE(testing::process_alive(old_pid));
}

TEST(RecorderLive, a_pause_that_ends_while_the_replay_is_wanted_starts_a_recorder) {
  REQUIRE_X_DISPLAY();
  struct SeenAppsRestore {
    std::map<std::string, SeenApp> saved = seen_apps().copy();
    ~SeenAppsRestore() { seen_apps().set(saved); }
  } restore_seen;
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  t.state.settings.with_locked([](Settings& s) { s.game_settings["Game.exe"].dont_record = true; });
  t.state.paused_for.set("Game.exe");
  t.state.starting = true;
  // The game was last in front 61 s ago: the pause is over.
  seen_apps().set({{"Game.exe", SeenApp{std::chrono::steady_clock::now() - 61s, true}}});
  SupervisorState state;
  reset_progress_clock(state, std::chrono::steady_clock::now());
  supervise_once(t.app, state, SupervisorSeams{});
  EXPECT_EQ(t.state.paused_for.copy(), std::nullopt);
  EXPECT_TRUE(log.contains("[recorder] resumed after Game.exe\n"));
  EXPECT_GT(t.ffmpeg_pid(), 0);
  auto status = build_status(t.app);
  EXPECT_TRUE(status.recording);
  EXPECT_EQ(status.paused_for, std::nullopt);
  EXPECT_EQ(t.last_tray_text(), "Turn off instant replay");
}

TEST(RecorderLive, a_changed_monitor_list_brings_a_new_ffmpeg) {
  REQUIRE_X_DISPLAY();
  TestApp t(testing::light_settings(true));
  testing::LogWatch log;
  ASSERT_TRUE(start_replay(t.app));
  pid_t old_pid = t.ffmpeg_pid();
  SupervisorSeams seams;
  seams.monitors = []() -> Result<std::vector<MonitorSize>> { return std::vector<MonitorSize>{{3840, 2160}}; };
  SupervisorState state;
  reset_progress_clock(state, std::chrono::steady_clock::now());
  supervise_once(t.app, state, seams);
  EXPECT_GT(t.ffmpeg_pid(), 0);
  EXPECT_NE(t.ffmpeg_pid(), old_pid);
  EXPECT_TRUE(log.contains("[recorder] screen resolution changed\n"));
  EXPECT_TRUE(log.contains("[recorder] restarting the replay buffer\n"));
  EXPECT_EQ(testing::ffmpeg_children().size(), 1u);
}

TEST(RecorderLive, an_ffmpeg_that_dies_at_once_is_retried_with_growing_spacing) {
  REQUIRE_X_DISPLAY();
  EncoderPath nvenc[] = {encoder_path("nvenc")};
  if (probe_encoders(ffmpeg_command(), nvenc)) GTEST_SKIP() << "NVENC works here, so FFmpeg would not die";
  Settings settings = testing::light_settings(true);
  settings.encoder = "nvenc";
  TestApp t(settings);
  SteadyTime now = std::chrono::steady_clock::now();
  SupervisorSeams seams;
  seams.now = [&] { return now; };
  seams.sleep = [&](std::chrono::milliseconds d) { now += d; };
  SupervisorState state;
  reset_progress_clock(state, now);
  auto wait_for_death = [&] {
    return testing::wait_until([] { return testing::ffmpeg_children().empty(); }, 10s);
  };

  ASSERT_TRUE(start_replay(t.app));
  std::vector<std::chrono::seconds> spacing;
  for (int death = 0; death < 3; ++death) {
    ASSERT_TRUE(wait_for_death());
    supervise_once(t.app, state, seams);
    EXPECT_EQ(t.ffmpeg_pid(), -1);
    std::string error = t.state.last_error.copy();
    EXPECT_FALSE(error.empty());
    // Tick until the restart comes, two seconds at a time.
    std::chrono::seconds waited{0};
    while (t.ffmpeg_pid() == -1 && waited < 120s) {
      now += 2s;
      waited += 2s;
      supervise_once(t.app, state, seams);
    }
    spacing.push_back(waited);
    EXPECT_TRUE(t.state.starting);
    EXPECT_EQ(t.state.last_error.copy(), error) << "a restart must not hide the failure";
    auto status = build_status(t.app);
    EXPECT_TRUE(status.recording);
    EXPECT_EQ(status.error, error);
  }
  EXPECT_EQ(spacing, (std::vector<std::chrono::seconds>{2s, 4s, 8s}));

  // A recorder that produces video clears the error and the spacing starts over.
  ASSERT_TRUE(wait_for_death());
  supervise_once(t.app, state, seams);
  t.state.settings.with_locked([](Settings& s) { s.encoder = "x264"; });
  while (t.ffmpeg_pid() == -1) {
    now += 2s;
    supervise_once(t.app, state, seams);
  }
  ASSERT_TRUE(testing::wait_until([&] { return t.chunks_pushed() >= 1; }, 30s));
  now += 2s;
  supervise_once(t.app, state, seams);
  EXPECT_EQ(t.state.last_error.copy(), "");
  EXPECT_EQ(state.crash_backoff, kFirstCrashBackoff);
}

// Run by the next test in a child process: records until it is killed.
TEST(RecorderHelper, DISABLED_record_until_killed) {
  TestApp t(testing::light_settings(true));
  ASSERT_TRUE(start_replay(t.app));
  std::printf("ROOT %s\nPID %d\n", testing::test_root().c_str(), t.ffmpeg_pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
}

TEST(RecorderLive, nothing_keeps_running_after_the_app_is_killed) {
  REQUIRE_X_DISPLAY();
  auto helper = proc::spawn({.program = "/proc/self/exe",
                             .args = {"--gtest_filter=RecorderHelper.DISABLED_record_until_killed",
                                      "--gtest_also_run_disabled_tests"},
                             .stdout_mode = proc::Stdio::Pipe,
                             .die_with_app = false});
  ASSERT_TRUE(helper);
  std::string line;
  fs::path helper_root;
  char c;
  while (::read(helper->stdout_pipe.get(), &c, 1) == 1) {
    if (c == '\n' && line.starts_with("PID ")) break;
    if (c == '\n' && line.starts_with("ROOT ")) helper_root = line.substr(5);
    if (c == '\n') line.clear();
    else line += c;
  }
  // The helper is killed, so its data folder is removed here.
  struct RemoveHelperRoot {
    fs::path& root;
    ~RemoveHelperRoot() {
      std::error_code ec;
      if (root.filename().string().starts_with("zembra-capture-")) fs::remove_all(root, ec);
    }
  } remove_helper_root{helper_root};
  ASSERT_TRUE(line.starts_with("PID ")) << line;
  pid_t ffmpeg = std::stoi(line.substr(4));
  ASSERT_GT(ffmpeg, 0);
  EXPECT_TRUE(testing::process_alive(ffmpeg));
  helper->signal(SIGKILL);
  helper->wait();
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(ffmpeg); }, 2s));
}

}  // namespace
}  // namespace zembra
