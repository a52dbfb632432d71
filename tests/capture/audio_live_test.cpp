// The sound side against a real, private PulseAudio server: a null output "game", two sine sources as
// microphones, and two clients playing tones at low latency (FFmpeg at 440 Hz, paplay at 660 Hz).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "capture/app_audio.h"
#include "capture/audio_commands.h"
#include "capture/mic_list.h"
#include "capture/microphone.h"
#include "capture/mixer.h"
#include "common/files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "core/log.h"
#include "fakes/desktop_fake.h"
#include "fakes/outside_process.h"
#include "platform/audio.h"
#include "private_servers.h"

namespace {

using namespace zembra;
using zembra::testing::OutsideProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The app's log, opened once per test process in a folder of its own.
struct TestLog {
  fs::path dir;
  TestLog() {
    dir = fs::temp_directory_path() / ("zembra-audio-log-" + std::to_string(::getpid()));
    init_log(dir);
  }
  ~TestLog() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string text() const { return files::read_file(dir / "logs" / "zembra.log").value_or(""); }
  std::size_t mark() const { return text().size(); }
};

TestLog& test_log() {
  static TestLog log;
  return log;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Where `needle` occurs in the log after `from`, waiting for it; npos when it never came.
std::size_t wait_for_log(std::size_t from, std::string_view needle, std::chrono::milliseconds limit = 8s) {
  std::size_t at = std::string::npos;
  wait_until([&] {
    at = test_log().text().find(needle, from);
    return at != std::string::npos;
  }, limit);
  return at;
}

// Threads of one test, stopped and joined however the test ends.
struct AudioThreads {
  std::stop_source source;
  std::stop_token stop = source.get_token();
  std::vector<std::thread> threads;
  ~AudioThreads() { join(); }
  void join() {
    source.request_stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// As the recorder starts them: application manager, the "mic" source and its thread; the mixer is the caller's.
std::shared_ptr<SourceList> start_app_and_mic_capture(AudioThreads& audio) {
  auto sources = std::make_shared<SourceList>();
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  audio.threads.emplace_back(app_audio_manager, audio.stop, volumes, sources, AppAudioPeriods{});
  auto mic_queue = std::make_shared<SampleQueue>();
  {
    std::lock_guard guard(sources->mutex);
    sources->sources.push_back(AudioSource{"mic", mic_queue, 1.0f});
  }
  audio.threads.emplace_back(mic_thread, std::string(), audio.stop, mic_queue);
  return sources;
}

// Raw little-endian floats, as the mixer writes them.
std::vector<float> floats_of(const std::string& raw) {
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

double tone_amplitude(const std::vector<float>& interleaved, int channels, int channel, std::size_t first_frame,
                      std::size_t frames, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kMixRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double s = interleaved[(first_frame + i) * channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// How loud a tone is over a stretch: the mean of its amplitude in each tenth of a second (a whole number of
// periods of every tone here). One measurement over the whole stretch would instead ask the tone to keep its
// phase throughout, and on a busy machine a few milliseconds dropped as too late shift it: the two sides of the
// shift then cancel out, however loud the tone is.
double tone_level(const std::vector<float>& interleaved, int channels, int channel, std::size_t first_frame,
                  std::size_t frames, double hz) {
  constexpr std::size_t kBlock = kMixRate / 10;
  double sum = 0;
  std::size_t blocks = 0;
  for (std::size_t at = first_frame; at + kBlock <= first_frame + frames; at += kBlock, ++blocks) {
    sum += tone_amplitude(interleaved, channels, channel, at, kBlock, hz);
  }
  return blocks == 0 ? 0.0 : sum / static_cast<double>(blocks);
}

class AudioLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = zembra::testing::PrivatePulse::missing_programs()) GTEST_SKIP() << *missing;
    test_log();
    auto server = zembra::testing::PrivatePulse::start(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        "load-module module-null-sink sink_name=game rate=48000 channels=2 sink_properties=device.description=Game\n"
        "load-module module-sine-source source_name=othermic rate=48000 frequency=300\n"
        // A microphone that, like a real one, delivers in small fragments: a 1 kHz tone played into a null
        // output, seen through a virtual source.
        "load-module module-null-sink sink_name=micfeed rate=48000 channels=1 "
        "sink_properties=device.description=MicFeed\n"
        "load-module module-sine sink=micfeed frequency=1000\n"
        "load-module module-virtual-source source_name=fakemic master=micfeed.monitor "
        "source_properties=device.description=FakeMic\n"
        "set-default-sink game\n"
        "set-default-source fakemic\n");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    dir_ = server_->dir();
    env_ = server_->env();
  }

  void TearDown() override {
    clients_.clear();  // killed by their pids
    server_.reset();
  }

  bool pactl(std::vector<std::string> args) { return server_->pactl(std::move(args)); }
  std::string pactl_output(std::vector<std::string> args) { return server_->pactl_output(std::move(args)); }

  // The index of the module that made the named source.
  std::string source_module(std::string_view source) {
    auto list = pactl_output({"list", "short", "modules"});
    std::string needle = "source_name=" + std::string(source) + " ";
    for (auto line : text::split_lines(list)) {
      if (line.find(needle) != std::string_view::npos) return std::string(line.substr(0, line.find('\t')));
    }
    return "";
  }

  // A minute of a tone as a WAV file: what paplay plays.
  void make_tone_wav(const fs::path& wav, int hz) {
    auto made = proc::run({.program = "ffmpeg",
                           .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    fmt::format("sine=frequency={}:sample_rate=48000:duration=60", hz), wav.string()}},
                          30s);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  }

  // FFmpeg at 440 Hz and paplay at 660 Hz on "game", each with a 20 ms buffer; waits until both play.
  void start_tone_clients() {
    auto wav = dir_ / "tone660.wav";
    make_tone_wav(wav, 660);
    if (HasFatalFailure()) return;
    // Played from outside the test's process tree, as a game plays: the app leaves out its own.
    auto ffmpeg = OutsideProcess::start({.program = "ffmpeg",
                                         // No -re: the blocking output paces FFmpeg and keeps its small buffer full.
                                         .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                  "sine=frequency=440:sample_rate=48000:duration=300", "-ac", "2",
                                                  "-f", "pulse", "-buffer_duration", "20", "-device", "game",
                                                  "tone440"},
                                         .extra_env = env_});
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    ffmpeg_pid_ = static_cast<std::uint32_t>(ffmpeg->pid());
    clients_.push_back(std::move(*ffmpeg));
    auto paplay = OutsideProcess::start(
        {.program = "paplay", .args = {"--latency-msec=20", "-d", "game", wav.string()}, .extra_env = env_});
    ASSERT_TRUE(paplay) << paplay.error();
    paplay_pid_ = static_cast<std::uint32_t>(paplay->pid());
    clients_.push_back(std::move(*paplay));

    bool playing = wait_until([&] {
      auto c = audio::connect();
      if (!c) return false;
      auto streams = audio::playback_streams(**c);
      if (!streams) return false;
      int found = 0;
      for (const auto& s : *streams) {
        if (s.corked) continue;
        if (s.process_id == std::to_string(ffmpeg_pid_) || s.process_id == std::to_string(paplay_pid_)) ++found;
      }
      return found == 2;
    }, 10s);
    ASSERT_TRUE(playing) << "the tone clients did not start playing";
  }

  std::unique_ptr<zembra::testing::PrivatePulse> server_;
  fs::path dir_;
  std::vector<std::string> env_;
  std::vector<OutsideProcess> clients_;
  std::uint32_t ffmpeg_pid_ = 0;
  std::uint32_t paplay_pid_ = 0;
};

TEST_F(AudioLive, list_mics_puts_the_default_first_and_lists_no_monitor) {
  EXPECT_EQ(json::dump_compact(list_mics()),
            R"([{"id":"pulse:fakemic","name":"FakeMic","default":true},)"
            R"({"id":"pulse:othermic","name":"Sine source at 300 Hz","default":false}])");

  // A server whose default input is an output's monitor: the first real input stands in for it.
  ASSERT_TRUE(pactl({"set-default-source", "game.monitor"}));
  EXPECT_EQ(json::dump_compact(list_mics()),
            R"([{"id":"pulse:othermic","name":"Sine source at 300 Hz","default":true},)"
            R"({"id":"pulse:fakemic","name":"FakeMic","default":false}])");
}

TEST_F(AudioLive, list_audio_apps_shows_both_clients_by_process) {
  start_tone_clients();
  if (HasFatalFailure()) return;
  json::Json apps = list_audio_apps();
  json::Json expected = json::Json::array();
  // paplay is pacat under another name; both are playing, so the order is by name.
  expected.push_back({{"pid", ffmpeg_pid_}, {"exe", "ffmpeg"}, {"name", "ffmpeg"}, {"active", true}});
  expected.push_back({{"pid", paplay_pid_}, {"exe", "pacat"}, {"name", "pacat"}, {"active", true}});
  EXPECT_EQ(json::dump_compact(apps), json::dump_compact(expected));
}

TEST_F(AudioLive, a_player_below_the_app_itself_is_left_out) {
  start_tone_clients();
  if (HasFatalFailure()) return;
  // What the app's own player plays comes from a process below the app (its web process): here, below the test.
  auto own = proc::spawn({.program = "paplay",
                          .args = {"--latency-msec=20", "-d", "game", (dir_ / "tone660.wav").string()},
                          .extra_env = env_});
  ASSERT_TRUE(own) << own.error();
  const std::string own_pid = std::to_string(own->pid());
  auto own_plays = [&] {
    auto c = audio::connect();
    if (!c) return false;
    auto streams = audio::playback_streams(**c);
    return streams && std::any_of(streams->begin(), streams->end(), [&](const audio::PlaybackStream& s) {
             return s.process_id == own_pid && !s.corked;
           });
  };
  ASSERT_TRUE(wait_until(own_plays, 10s)) << "our own player did not start playing";
  json::Json expected = json::Json::array();
  expected.push_back({{"pid", ffmpeg_pid_}, {"exe", "ffmpeg"}, {"name", "ffmpeg"}, {"active", true}});
  expected.push_back({{"pid", paplay_pid_}, {"exe", "pacat"}, {"name", "pacat"}, {"active", true}});
  EXPECT_EQ(json::dump_compact(list_audio_apps()), json::dump_compact(expected));
}

TEST_F(AudioLive, a_six_channel_recording_keeps_applications_and_microphone_apart) {
  start_tone_clients();
  if (HasFatalFailure()) return;
  // The mixer starts once every source delivers, so that a slow machine still records all of them.
  AudioThreads audio;
  auto sources = start_app_and_mic_capture(audio);
  bool delivering = wait_until([&] {
    std::lock_guard guard(sources->mutex);
    int with_data = 0;
    for (auto& s : sources->sources) {
      if (s.queue->size() > 0) ++with_data;
    }
    return with_data == 3;
  }, 15s);
  ASSERT_TRUE(delivering) << "the microphone and both applications should deliver samples";

  // The first 4 s the mixer writes, read as they come. (FFmpeg as the reader takes seconds to start on a busy
  // machine, and the mixer, held up meanwhile, would lose what the sources gave in the time: not what this test
  // is about.)
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  proc::UniqueFd read_end(ends[0]), write_end(ends[1]);
  constexpr std::size_t kWanted = 4 * 48000 * 6 * sizeof(float);
  auto raw = std::async(std::launch::async, [fd = std::move(read_end)]() mutable {
    std::string bytes;
    char block[65536];
    while (bytes.size() < kWanted) {
      ssize_t n = ::read(fd.get(), block, std::min(sizeof block, kWanted - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(block, static_cast<std::size_t>(n));
    }
    fd.reset();  // gone, as FFmpeg goes after its 4 s
    return bytes;
  });
  auto mixer_done = std::make_shared<std::atomic<bool>>(false);
  audio.threads.emplace_back([stop = audio.stop, sources, fd = std::move(write_end), mixer_done]() mutable {
    mix_audio_loop(stop, sources, std::move(fd), true, AudioClock::now());
    mixer_done->store(true);
  });

  if (raw.wait_for(30s) != std::future_status::ready) {
    audio.join();  // the mixer stops and closes its end, which ends the reader
    FAIL() << "the mixer did not write 4 s within 30 s";
  }
  // The reader has gone: the mixer's next write fails and it ends by itself.
  ASSERT_TRUE(wait_until([&] { return mixer_done->load(); }, 5s));
  EXPECT_FALSE(audio.stop.stop_requested());
  audio.join();

  const std::vector<float> samples = floats_of(raw.get());
  const std::size_t frames = samples.size() / 6;
  ASSERT_GE(frames, 4u * 48000) << "less than 4 s were recorded";
  // The last 2 s, well after every source has primed.
  const std::size_t window = 2 * 48000, first = frames - window;
  auto level = [&](int channel, double hz) { return tone_level(samples, 6, channel, first, window, hz); };
  for (int channel : {2, 3}) {  // applications
    EXPECT_GT(level(channel, 440), 0.05) << "channel " << channel;
    EXPECT_GT(level(channel, 660), 0.05) << "channel " << channel;
    EXPECT_LT(level(channel, 1000), 0.005) << "channel " << channel;
  }
  for (int channel : {4, 5}) {  // microphone
    EXPECT_GT(level(channel, 1000), 0.2) << "channel " << channel;
    EXPECT_LT(level(channel, 440), 0.005) << "channel " << channel;
    EXPECT_LT(level(channel, 660), 0.005) << "channel " << channel;
  }
  for (int channel : {0, 1}) {  // mix
    EXPECT_GT(level(channel, 440), 0.05) << "channel " << channel;
    EXPECT_GT(level(channel, 660), 0.05) << "channel " << channel;
    EXPECT_GT(level(channel, 1000), 0.2) << "channel " << channel;
  }
}

// The sound server goes away and comes back (a restart, a crash): the microphone and the application that plays
// again are heard in the recording within a few seconds of their return, so the first clip saved after it has
// sound.
TEST_F(AudioLive, sound_comes_back_soon_after_the_sound_server_restarts) {
  start_tone_clients();
  if (HasFatalFailure()) return;
  AudioThreads audio;
  auto sources = start_app_and_mic_capture(audio);

  constexpr int kSeconds = 22;
  auto out_path = dir_ / "reconnect.raw";
  auto ffmpeg = proc::spawn({.program = "ffmpeg",
                             .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000",
                                      "-ac", "6", "-i", "pipe:0", "-t", std::to_string(kSeconds), "-f", "f32le",
                                      out_path.string()},
                             .stdin_mode = proc::Stdio::Pipe});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  const auto origin = AudioClock::now();
  audio.threads.emplace_back([stop = audio.stop, sources, fd = std::move(ffmpeg->stdin_pipe), origin]() mutable {
    mix_audio_loop(stop, sources, std::move(fd), true, origin);
  });
  auto since_origin = [&] { return std::chrono::duration<double>(AudioClock::now() - origin).count(); };

  std::this_thread::sleep_for(5s);
  clients_.clear();
  ASSERT_TRUE(server_->restart());
  start_tone_clients();
  if (HasFatalFailure()) return;
  const double back = since_origin();

  auto status = ffmpeg->wait_for(std::chrono::seconds(kSeconds + 30));
  ASSERT_TRUE(status) << "ffmpeg did not finish";
  audio.join();
  auto raw = files::read_file(out_path);
  ASSERT_TRUE(raw) << raw.error();
  const std::vector<float> samples = floats_of(*raw);
  const std::size_t frames = samples.size() / 6;
  ASSERT_GE(frames, std::size_t{kSeconds - 1} * 48000);

  // The first half second, from the server's return on, in which the application and the microphone are heard.
  auto heard_from = [&](int channel, double hz, double level) -> std::optional<double> {
    const std::size_t window = 24000;
    for (auto first = static_cast<std::size_t>(back * 48000); first + window <= frames; first += window / 2) {
      if (tone_amplitude(samples, 6, channel, first, window, hz) > level) return static_cast<double>(first) / 48000;
    }
    return std::nullopt;
  };
  auto app = heard_from(2, 440, 0.05);
  auto mic = heard_from(4, 1000, 0.2);
  std::printf("the server was back %.1f s in; the application heard from %.1f s, the microphone from %.1f s\n", back,
              app.value_or(-1), mic.value_or(-1));
  ASSERT_TRUE(app) << "the application is never heard again";
  ASSERT_TRUE(mic) << "the microphone is never heard again";
  EXPECT_LT(*app - back, 5.0);
  EXPECT_LT(*mic - back, 5.0);
}

// A game that starts while the replay records is heard from the moment the server reports its stream, not at the
// listing made every few seconds whatever the server said (made ten minutes apart here): one application (paplay
// at 440 Hz), then a second beside it (FFmpeg at 660 Hz), each captured with its own sound only.
TEST_F(AudioLive, an_application_that_starts_while_recording_is_captured_on_the_servers_report) {
  auto wav = dir_ / "tone440.wav";
  make_tone_wav(wav, 440);
  if (HasFatalFailure()) return;
  struct Player {
    double hz;
    proc::SpawnRequest start;
  };
  const Player players[] = {
      {440, {.program = "paplay", .args = {"--latency-msec=20", "-d", "game", wav.string()}, .extra_env = env_}},
      {660,
       {.program = "ffmpeg",
        .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "sine=frequency=660:sample_rate=48000:duration=300", "-ac", "2", "-f", "pulse", "-buffer_duration",
                 "20", "-device", "game", "tone660"},
        .extra_env = env_}},
  };

  AudioThreads audio;
  auto sources = std::make_shared<SourceList>();
  auto volumes = std::make_shared<SharedGuarded<AppVolumes>>();
  audio.threads.emplace_back(app_audio_manager, audio.stop, volumes, sources, AppAudioPeriods{.relist = 10min});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard guard(sources->mutex);
    return sources->apps_listed;
  }, 10s)) << "the manager never looked at the playback streams";

  auto queue_of = [&](std::uint32_t pid) -> std::shared_ptr<SampleQueue> {
    std::lock_guard guard(sources->mutex);
    for (const auto& s : sources->sources)
      if (s.name == std::to_string(pid)) return s.queue;
    return nullptr;
  };
  auto listed = [&](std::uint32_t pid) {
    auto c = audio::connect();
    if (!c) return false;
    auto streams = audio::playback_streams(**c);
    return streams && std::any_of(streams->begin(), streams->end(), [&](const audio::PlaybackStream& s) {
             return s.process_id == std::to_string(pid);
           });
  };
  for (const Player& player : players) {
    SCOPED_TRACE(fmt::format("{} playing {:.0f} Hz", player.start.program.string(), player.hz));
    auto started = OutsideProcess::start(player.start);
    ASSERT_TRUE(started) << started.error();
    const auto pid = static_cast<std::uint32_t>(started->pid());
    clients_.push_back(std::move(*started));
    ASSERT_TRUE(wait_until([&] { return listed(pid); }, 20s)) << "the player never opened its stream";

    // Half a second of its sound in its capture's queue, long before the next listing that needs no report.
    std::shared_ptr<SampleQueue> queue;
    bool heard = wait_until([&] {
      queue = queue_of(pid);
      return queue && queue->size() >= 48000;
    }, 30s);
    ASSERT_TRUE(heard) << "the new application's sound was not captured on the server's report";
    std::vector<float> samples(48000, 0.0f);
    {
      std::lock_guard guard(queue->mutex);
      queue->ring.take_front_into(samples.data(), samples.size(), 1.0f);
    }
    for (const Player& other : players) {
      double level = tone_level(samples, 2, 0, 0, 24000, other.hz);
      if (other.hz == player.hz) EXPECT_GT(level, 0.05) << other.hz << " Hz";
      else EXPECT_LT(level, 0.005) << other.hz << " Hz";
    }
  }
}

TEST_F(AudioLive, application_levels_reach_the_running_capture) {
  start_tone_clients();
  if (HasFatalFailure()) return;
  AppState state;
  state.data_dir = dir_ / "data";
  zembra::testing::FakeDesktop desktop;
  App app{state, desktop};
  auto sources = std::make_shared<SourceList>();
  std::size_t from = test_log().mark();
  AudioThreads audio;
  audio.threads.emplace_back(app_audio_manager, audio.stop, state.app_volumes, sources, AppAudioPeriods{});

  const std::string pacat = std::to_string(paplay_pid_), ffmpeg = std::to_string(ffmpeg_pid_);
  auto source = [&](const std::string& name) -> std::optional<AudioSource> {
    std::lock_guard guard(sources->mutex);
    for (const auto& s : sources->sources)
      if (s.name == name) return s;
    return std::nullopt;
  };
  auto queued = [&](const std::string& name) {
    auto s = source(name);
    if (!s) return std::size_t{0};
    return s->queue->size();
  };
  EXPECT_NE(wait_for_log(from, "[audio] capturing pacat (pacat) at 100%"), std::string::npos);
  EXPECT_NE(wait_for_log(from, "[audio] capturing ffmpeg (ffmpeg) at 100%"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return queued(pacat) > 9600 && queued(ffmpeg) > 9600; }, 5s))
      << "no samples from the captures";

  // 1.0 -> 0.5: the gain changes at the next cycle, silently.
  from = test_log().mark();
  ASSERT_TRUE(set_app_volume(app, "FFMPEG", 0.5f));
  EXPECT_TRUE(wait_until([&] { auto s = source(ffmpeg); return s && s->gain == 0.5f; }, 5s));
  EXPECT_EQ(test_log().text().find("ffmpeg", from), std::string::npos);

  // 0: the capture stops with its line and its source goes.
  from = test_log().mark();
  ASSERT_TRUE(set_app_volume(app, "pacat", 0.0f));
  EXPECT_NE(wait_for_log(from, "[audio] stopped capturing pacat"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !source(pacat); }, 5s));
  EXPECT_TRUE(source(ffmpeg));
  EXPECT_NE(json::dump_compact(list_audio_apps()).find(R"("exe":"pacat")"), std::string::npos)
      << "an application at level 0 is still listed";

  // Raised again: a new capture at the next cycle.
  from = test_log().mark();
  ASSERT_TRUE(reset_app_volume(app, "pacat"));
  EXPECT_NE(wait_for_log(from, "[audio] capturing pacat (pacat) at 100%"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return source(pacat).has_value(); }, 5s));

  // A client that ends is reaped at the next cycle.
  from = test_log().mark();
  clients_.pop_back();  // paplay
  EXPECT_NE(wait_for_log(from, "[audio] stopped capturing pacat"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !source(pacat); }, 5s));
}

TEST_F(AudioLive, the_microphone_reconnects_when_its_device_goes) {
  std::size_t from = test_log().mark();
  AudioThreads audio;
  auto queue = std::make_shared<SampleQueue>();
  audio.threads.emplace_back(mic_thread, std::string(), audio.stop, queue);
  std::size_t at = wait_for_log(from, "[audio] microphone -> FakeMic");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(wait_until([&] { return queue->size() > 4800; }, 5s));

  ASSERT_TRUE(pactl({"unload-module", source_module("fakemic")}));
  at = wait_for_log(at, "[audio] microphone error: ");
  ASSERT_NE(at, std::string::npos);
  at = wait_for_log(at, "[audio] microphone lost, reconnecting");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(wait_for_log(at, "[audio] microphone -> Sine source at 300 Hz"), std::string::npos);
}

TEST_F(AudioLive, the_microphone_follows_the_default_and_returns_to_the_chosen_one) {
  std::size_t from = test_log().mark();
  AudioThreads audio;
  auto queue = std::make_shared<SampleQueue>();
  audio.threads.emplace_back(mic_thread, std::string("pulse:mic3"), audio.stop, queue);
  std::size_t at = wait_for_log(from, "[audio] chosen microphone isn't plugged in, using the default one");
  ASSERT_NE(at, std::string::npos);
  at = wait_for_log(at, "[audio] microphone -> FakeMic");
  ASSERT_NE(at, std::string::npos);

  ASSERT_TRUE(pactl({"set-default-source", "othermic"}));
  at = wait_for_log(at, "[audio] default microphone changed, switching");
  ASSERT_NE(at, std::string::npos);
  at = wait_for_log(at, "[audio] microphone -> Sine source at 300 Hz");
  ASSERT_NE(at, std::string::npos);

  ASSERT_TRUE(pactl({"load-module", "module-sine-source", "source_name=mic3", "rate=48000", "frequency=500"}));
  at = wait_for_log(at, "[audio] chosen microphone is back, switching to it");
  ASSERT_NE(at, std::string::npos);
  at = wait_for_log(at, "[audio] microphone -> Sine source at 500 Hz");
  ASSERT_NE(at, std::string::npos);

  // While the chosen device is in use, the default does not matter.
  ASSERT_TRUE(pactl({"set-default-source", "fakemic"}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(test_log().text().find("[audio] default microphone changed", at), std::string::npos);
}

TEST(AudioNoServer, lists_are_empty_and_the_microphone_says_why_once) {
  test_log();
  std::optional<std::string> old;
  if (const char* v = std::getenv("PULSE_SERVER")) old = v;
  auto missing = fs::temp_directory_path() / ("zembra-no-server-" + std::to_string(::getpid()));
  ::setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);
  EXPECT_EQ(json::dump_compact(list_mics()), "[]");
  EXPECT_EQ(json::dump_compact(list_audio_apps()), "[]");

  std::size_t from = test_log().mark();
  {
    AudioThreads audio;
    audio.threads.emplace_back(mic_thread, std::string(), audio.stop, std::make_shared<SampleQueue>());
    std::this_thread::sleep_for(2500ms);  // one retry
  }
  std::string log = test_log().text().substr(from);
  std::string line = "[audio] microphone unavailable: could not connect to the sound server: ";
  auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "the same failure is logged once";
  if (old) ::setenv("PULSE_SERVER", old->c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
}

}  // namespace
