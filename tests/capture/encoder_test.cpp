#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "capture_test_env.h"
#include "common/json.h"
#include "common/text.h"
#include "fakes/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestApp;

// A path as the tests name it: its FFmpeg encoder, and the render node it runs on.
std::string label(const EncoderPath& path) {
  if (path.render_node.empty()) return path.ffmpeg_encoder;
  return path.ffmpeg_encoder + "@" + path.render_node.filename().string();
}

// A /sys with the given render nodes (name -> vendor id) and a card node that is not a render node.
// A folder of its own: a test's TempDir is one per test, and the test may hold one beside this.
struct SysFixture {
  fs::path root;
  explicit SysFixture(std::initializer_list<std::pair<std::string, std::string>> nodes) {
    std::string tmpl = (fs::temp_directory_path() / "zembra-sys-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (const auto& [name, vendor] : nodes) {
      fs::create_directories(root / "class" / "drm" / name / "device");
      std::ofstream(root / "class" / "drm" / name / "device" / "vendor") << vendor << "\n";
    }
    fs::create_directories(root / "class" / "drm" / "card0" / "device");
    std::ofstream(root / "class" / "drm" / "card0" / "device" / "vendor") << "0x1002\n";
  }
  SysFixture(const SysFixture&) = delete;
  SysFixture& operator=(const SysFixture&) = delete;
  ~SysFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// An AMD card on renderD129 and an Intel one on renderD128: every path there is.
const std::vector<EncoderPath>& both_cards() {
  static const std::vector<EncoderPath> paths = [] {
    SysFixture sys({{"renderD128", "0x8086"}, {"renderD129", "0x1002"}});
    return hardware_paths(sys.root);
  }();
  return paths;
}

// Answers from a set of working paths and notes every list it was asked about.
struct ProbeLog {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  std::set<std::string> working;
  EncoderProbe probe() {
    return [this](std::span<const EncoderPath> paths) -> std::optional<std::size_t> {
      std::lock_guard guard(mutex);
      auto& call = calls.emplace_back();
      for (const auto& path : paths) call.push_back(label(path));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (working.contains(label(paths[i]))) return i;
      }
      return std::nullopt;
    };
  }
};

// resolve_encoder on a machine with both cards.
std::string resolve(App app, const EncoderProbe& probe) {
  EncoderSeams seams = system_encoder_seams();
  seams.probe = probe;
  seams.paths = [] { return both_cards(); };
  return resolve_encoder(app, seams);
}

const std::vector<std::string> kAllHardware = {"h264_nvenc", "h264_vaapi@renderD129", "h264_qsv@renderD128",
                                               "h264_vaapi@renderD128"};

TEST(Encoder, an_explicit_setting_is_used_unchanged_without_probing) {
  for (const char* setting : {"nvenc", "x264", "Auto", "something"}) {
    TestApp t;
    t.state.settings.with_locked([&](Settings& s) { s.encoder = setting; });
    ProbeLog log;
    EXPECT_EQ(resolve(t.app, log.probe()), setting);
    EXPECT_TRUE(log.calls.empty()) << setting;
    EXPECT_EQ(t.state.encoder.copy(), std::nullopt) << setting;
  }
}

TEST(Encoder, auto_asks_about_the_hardware_encoders_in_order_and_remembers_the_answer) {
  struct Case {
    std::set<std::string> working;
    std::string expected;
  };
  const Case cases[] = {
      {{"h264_nvenc", "h264_vaapi@renderD129", "h264_qsv@renderD128"}, "nvenc"},
      {{"h264_vaapi@renderD129", "h264_qsv@renderD128"}, "amf"},
      {{"h264_qsv@renderD128", "h264_vaapi@renderD128"}, "qsv"},
      // No Quick Sync runtime: the Intel card encodes through VA-API.
      {{"h264_vaapi@renderD128"}, "qsv"},
      {{}, "x264"},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
    ProbeLog log;
    log.working = c.working;
    EXPECT_EQ(resolve(t.app, log.probe()), c.expected);
    EXPECT_EQ(log.calls, std::vector<std::vector<std::string>>{kAllHardware});
    EXPECT_EQ(t.state.encoder.copy(), c.expected);
    // Later calls answer from the remembered kind.
    EXPECT_EQ(resolve(t.app, log.probe()), c.expected);
    EXPECT_EQ(log.calls.size(), 1u);
  }
}

TEST(Encoder, a_cleared_kind_is_probed_again) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  ProbeLog log;
  EXPECT_EQ(resolve(t.app, log.probe()), "x264");
  t.state.encoder.set(std::nullopt);
  log.working = {"h264_qsv@renderD128"};
  EXPECT_EQ(resolve(t.app, log.probe()), "qsv");
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST(Encoder, concurrent_first_calls_probe_once) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  std::atomic<int> probes{0};
  EncoderProbe slow = [&](std::span<const EncoderPath> paths) -> std::optional<std::size_t> {
    probes += static_cast<int>(paths.size());
    std::this_thread::sleep_for(50ms);
    return std::nullopt;
  };
  std::string a, b;
  std::thread first([&] { a = resolve(t.app, slow); });
  std::thread second([&] { b = resolve(t.app, slow); });
  first.join();
  second.join();
  EXPECT_EQ(a, "x264");
  EXPECT_EQ(b, "x264");
  EXPECT_EQ(probes.load(), 4);
}

// The window reads the status on its main thread while a start probes the encoders: it must not wait for them.
TEST(Encoder, the_status_does_not_wait_for_a_probe) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> probing{false};
  EncoderProbe stuck = [&](std::span<const EncoderPath>) -> std::optional<std::size_t> {
    probing = true;
    std::lock_guard wait(gate);
    return std::nullopt;
  };
  std::thread start([&] { resolve(t.app, stuck); });
  ASSERT_TRUE(testing::wait_until([&] { return probing.load(); }, 10s));
  auto asked = std::chrono::steady_clock::now();
  auto status = build_status(t.app);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_EQ(status.encoder, std::nullopt);
  held.unlock();
  start.join();
  EXPECT_EQ(build_status(t.app).encoder, "x264");
}

// What a run of the app finds on the machine, and the jobs it left for the background, run when the test says.
struct Machine {
  std::string environment = "ffmpeg=/usr/bin/ffmpeg 1:2 300 1000.0\nkernel=6.1\n";
  ProbeLog log;
  std::vector<std::function<void()>> background;
  EncoderSeams seams() {
    return EncoderSeams{.probe = log.probe(),
                        .paths = [] { return both_cards(); },
                        .environment = [this] { return environment; },
                        .in_background = [this](std::function<void()> job) { background.push_back(std::move(job)); }};
  }
  void run_background() {
    auto jobs = std::move(background);
    background.clear();
    for (auto& job : jobs) job();
  }
};

// A run of the app with "auto" and the given data folder: a new state, so nothing is cached in memory.
struct AppRun {
  TestApp t;
  explicit AppRun(const fs::path& data_dir) {
    t.state.data_dir = data_dir;
    t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  }
};

TEST(EncoderMemory, the_answer_is_kept_for_the_next_run_which_starts_without_probing) {
  testing::TempDir data;
  Machine machine;
  machine.log.working = {"h264_vaapi@renderD129", "h264_qsv@renderD128"};
  {
    AppRun first(data.path());
    EXPECT_EQ(resolve_encoder(first.t.app, machine.seams()), "amf");
    EXPECT_EQ(machine.log.calls.size(), 1u);
  }
  struct stat st {};
  ASSERT_EQ(::stat((data / "encoder.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_remembered_encoder(data.path()), (RememberedEncoder{"amf", machine.environment, "h264_vaapi", "/dev/dri/renderD129"}));

  AppRun next(data.path());
  EXPECT_EQ(resolve_encoder(next.t.app, machine.seams()), "amf");
  EXPECT_EQ(next.t.state.encoder.copy(), "amf");
  EXPECT_EQ(machine.log.calls.size(), 1u);
  EXPECT_TRUE(machine.background.empty());
}

// After an FFmpeg or driver update the kind that worked is used at once; the probes run in the background and a
// different answer is what the next start uses (and the next run, without probing).
TEST(EncoderMemory, changed_facts_probe_again_in_the_background_and_the_next_start_takes_a_new_answer) {
  testing::TempDir data;
  Machine machine;
  machine.log.working = {"h264_nvenc"};
  {
    AppRun first(data.path());
    EXPECT_EQ(resolve_encoder(first.t.app, machine.seams()), "nvenc");
  }
  machine.environment = "ffmpeg=/usr/bin/ffmpeg 1:9 310 2000.0\nkernel=6.1\n";
  machine.log.working = {};

  AppRun updated(data.path());
  EXPECT_EQ(resolve_encoder(updated.t.app, machine.seams()), "nvenc");
  EXPECT_EQ(machine.log.calls.size(), 1u);
  ASSERT_EQ(machine.background.size(), 1u);
  machine.run_background();
  EXPECT_EQ(machine.log.calls.size(), 2u);
  EXPECT_EQ(read_remembered_encoder(data.path()), (RememberedEncoder{"x264", machine.environment, "libx264", ""}));
  // The running recorder keeps its kind (and the status shows it) until the next start asks.
  EXPECT_EQ(updated.t.state.encoder.copy(), "nvenc");
  EXPECT_EQ(resolve_encoder(updated.t.app, machine.seams()), "x264");
  EXPECT_EQ(updated.t.state.encoder.copy(), "x264");
  EXPECT_EQ(resolve_encoder(updated.t.app, machine.seams()), "x264");

  AppRun later(data.path());
  EXPECT_EQ(resolve_encoder(later.t.app, machine.seams()), "x264");
  EXPECT_EQ(machine.log.calls.size(), 2u);
  EXPECT_TRUE(machine.background.empty());
}

TEST(EncoderMemory, a_background_probe_with_the_same_answer_changes_nothing_but_the_facts) {
  testing::TempDir data;
  Machine machine;
  machine.log.working = {"h264_qsv@renderD128"};
  remember_encoder(data.path(), {"qsv", "kernel=6.0\n", "h264_qsv", "/dev/dri/renderD128"});
  AppRun run(data.path());
  EXPECT_EQ(resolve_encoder(run.t.app, machine.seams()), "qsv");
  machine.run_background();
  EXPECT_EQ(machine.log.calls.size(), 1u);
  EXPECT_EQ(run.t.state.encoder_rechecked.copy(), std::nullopt);
  EXPECT_EQ(read_remembered_encoder(data.path()), (RememberedEncoder{"qsv", machine.environment, "h264_qsv", "/dev/dri/renderD128"}));
}

TEST(EncoderMemory, an_unreadable_or_foreign_file_is_ignored_probed_over_and_written_anew) {
  const std::string env = Machine{}.environment;
  const std::string cases[] = {
      "",
      "{\"encoder\": \"nvenc\", \"environment\": ",
      "[\"nvenc\", \"" + env + "\"]",
      "{\"encoder\": \"vaapi\", \"environment\": " + json::dump_compact(env) + "}",
      "{\"encoder\": \"nvenc\"}",
      "{\"encoder\": 1, \"environment\": " + json::dump_compact(env) + "}",
      std::string("\x00\xff\xfe", 3),
  };
  for (const auto& text : cases) {
    testing::TempDir data;
    std::ofstream(data / "encoder.json", std::ios::binary) << text;
    Machine machine;
    machine.log.working = {"h264_qsv@renderD128"};
    AppRun run(data.path());
    EXPECT_EQ(resolve_encoder(run.t.app, machine.seams()), "qsv") << text;
    EXPECT_EQ(machine.log.calls.size(), 1u) << text;
    EXPECT_TRUE(machine.background.empty()) << text;
    EXPECT_EQ(read_remembered_encoder(data.path()), (RememberedEncoder{"qsv", env, "h264_qsv", "/dev/dri/renderD128"})) << text;
  }
}

TEST(EncoderMemory, a_changed_setting_forgets_the_answer_so_auto_probes_again) {
  testing::TempDir data;
  Machine machine;
  AppRun run(data.path());
  EXPECT_EQ(resolve_encoder(run.t.app, machine.seams()), "x264");
  run.t.state.encoder_rechecked.set("amf");
  forget_encoder_choice(run.t.app);
  EXPECT_FALSE(fs::exists(data / "encoder.json"));
  EXPECT_EQ(run.t.state.encoder.copy(), std::nullopt);
  machine.log.working = {"h264_nvenc"};
  EXPECT_EQ(resolve_encoder(run.t.app, machine.seams()), "nvenc");
  EXPECT_EQ(machine.log.calls.size(), 2u);
}

// The facts name the FFmpeg a spawn would run: replacing that program (an update) changes them.
TEST(EncoderMemory, the_facts_follow_the_ffmpeg_program_on_path) {
  testing::TempDir bin;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  auto install = [&](const std::string& body) {
    fs::remove(bin / "ffmpeg");
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / "ffmpeg").c_str(), 0755);
  };
  install("exit 0");
  std::string before = encoder_environment();
  std::string again = encoder_environment();
  install("exit 0 # a newer build");
  std::string after = encoder_environment();
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_NE(before.find("ffmpeg=" + (bin / "ffmpeg").string() + " "), std::string::npos) << before;
  EXPECT_EQ(before, again);
  EXPECT_NE(before, after);
}

struct FakeFfmpeg {
  fs::path dir;
  fs::path program;
  fs::path argv_log;
  explicit FakeFfmpeg(const std::string& body) {
    std::string tmpl = (fs::temp_directory_path() / "zembra-fake-ffmpeg-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    program = dir / "ffmpeg";
    argv_log = dir / "argv";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << argv_log.string() << "'\n" << body << "\n";
    ::chmod(program.c_str(), 0755);
  }
  ~FakeFfmpeg() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  proc::SpawnRequest base() const {
    auto request = ffmpeg_command();
    request.program = program;
    return request;
  }
};

std::span<const EncoderPath> hardware() { return both_cards(); }

TEST(Encoder, probes_run_five_black_frames_through_the_device_and_the_first_in_order_that_exits_0_wins) {
  struct Case {
    const char* name;
    std::string script;  // the fake FFmpeg's body, after it has logged its arguments
    std::optional<std::size_t> expected;
    bool all_ran;  // every probe must have finished before the answer was known
  };
  const Case cases[] = {
      {"only the AMD card works", "case \"$*\" in *renderD129*h264_vaapi*) exit 0;; *) exit 1;; esac", 1, false},
      {"only VA-API on the Intel card works",
       "case \"$*\" in *renderD128*h264_vaapi*) exit 0;; *) exit 1;; esac", 3, true},
      // Started together: the others answer while the first still runs, yet the first in the list wins.
      {"the first answers last", "case \"$*\" in *h264_nvenc*) sleep 0.4; exit 0;; *) exit 0;; esac", 0, true},
      {"the first fails last",
       "case \"$*\" in *h264_nvenc*) sleep 0.4; exit 1;; *renderD129*) exit 0;; *) exit 1;; esac", 1, true},
      {"none works", "exit 1", std::nullopt, true},
  };
  const std::string frames = "-f lavfi -i color=black:s=256x256:r=30 -frames:v 5";
  const std::set<std::string> every_probe = {
      "-hide_banner -loglevel error -y " + frames + " -pix_fmt nv12 -c:v h264_nvenc -f null -",
      "-hide_banner -loglevel error -y -init_hw_device vaapi=va:/dev/dri/renderD129 -filter_hw_device va " + frames +
          " -vf format=nv12,hwupload -c:v h264_vaapi -f null -",
      "-hide_banner -loglevel error -y -qsv_device /dev/dri/renderD128 " + frames +
          " -pix_fmt nv12 -c:v h264_qsv -f null -",
      "-hide_banner -loglevel error -y -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va " + frames +
          " -vf format=nv12,hwupload -c:v h264_vaapi -f null -",
  };
  for (const auto& c : cases) {
    FakeFfmpeg fake(c.script);
    EXPECT_EQ(probe_encoders(fake.base(), hardware()), c.expected) << c.name;
    std::string log = testing::read_text(fake.argv_log);
    auto lines = text::split_lines(log);
    std::set<std::string> started(lines.begin(), lines.end());
    if (c.all_ran) EXPECT_EQ(started, every_probe) << c.name;
    for (const auto& line : started) EXPECT_TRUE(every_probe.contains(line)) << c.name << ": " << line;
  }
}

// The kinds keep their names and order; on Linux each is found on its vendor's render node, whatever the node's
// number, and a kind whose card is missing is not probed at all.
TEST(Encoder, the_render_nodes_decide_which_paths_are_probed) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> nodes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no card", {}, {"h264_nvenc"}},
      {"an NVIDIA card", {{"renderD128", "0x10de"}}, {"h264_nvenc"}},
      {"an AMD card", {{"renderD128", "0x1002"}}, {"h264_nvenc", "h264_vaapi@renderD128"}},
      {"an Intel card", {{"renderD128", "0x8086"}}, {"h264_nvenc", "h264_qsv@renderD128", "h264_vaapi@renderD128"}},
      {"Intel and AMD, the AMD card first",
       {{"renderD128", "0x1002"}, {"renderD129", "0x8086"}},
       {"h264_nvenc", "h264_vaapi@renderD128", "h264_qsv@renderD129", "h264_vaapi@renderD129"}},
      {"two AMD cards: the first node by number",
       {{"renderD130", "0x1002"}, {"renderD1280", "0x1002"}, {"renderD129", "0x1002"}},
       {"h264_nvenc", "h264_vaapi@renderD129"}},
  };
  for (const auto& c : cases) {
    SysFixture sys(c.nodes);
    std::vector<std::string> labels;
    for (const auto& path : hardware_paths(sys.root)) labels.push_back(label(path));
    EXPECT_EQ(labels, c.expected) << c.name;
  }
  SysFixture sys({{"renderD128", "0x8086"}, {"renderD129", "0x1002"}});
  EXPECT_EQ(find_render_node(sys.root, kAmdVendor), fs::path("/dev/dri/renderD129"));
  EXPECT_EQ(find_render_node(sys.root, kIntelVendor), fs::path("/dev/dri/renderD128"));
  EXPECT_EQ(find_render_node(sys.root, "0x10de"), std::nullopt);
  // A kind set by hand runs on its vendor's node; without one, on the first node, where FFmpeg fails as it would.
  EXPECT_EQ(label(encoder_path("amf", sys.root)), "h264_vaapi@renderD129");
  EXPECT_EQ(label(encoder_path("qsv", sys.root)), "h264_qsv@renderD128");
  EXPECT_EQ(label(encoder_path("nvenc", sys.root)), "h264_nvenc");
  EXPECT_EQ(label(encoder_path("Auto", sys.root)), "libx264");
  SysFixture none({});
  EXPECT_EQ(label(encoder_path("amf", none.root)), "h264_vaapi@renderD128");
}

// The path the probe found is the one the recorder and the trim use: VA-API on the Intel card when Quick Sync
// failed, under the kind "qsv".
TEST(Encoder, the_probed_path_is_the_one_the_kind_uses) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  ProbeLog log;
  log.working = {"h264_vaapi@renderD128"};
  EXPECT_EQ(resolve(t.app, log.probe()), "qsv");
  EXPECT_EQ(label(encoder_path("qsv")), "h264_vaapi@renderD128");
  forget_encoder_choice(t.app);
  EXPECT_EQ(encoder_path("qsv").ffmpeg_encoder, "h264_qsv");
}

// A machine whose cards' probes fail (here: no card at all behind the nodes the fixture names) records with
// x264, exactly as before: the real FFmpeg runs each probe through its device.
TEST(Encoder, failing_probes_through_the_devices_fall_back_to_x264) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  SysFixture sys({{"renderD128", "0x8086"}, {"renderD129", "0x1002"}});
  if (fs::exists("/dev/dri/renderD128") || fs::exists("/dev/dri/renderD129")) GTEST_SKIP() << "a graphics card is here";
  std::vector<std::string> probed;
  EncoderSeams seams = system_encoder_seams();
  seams.paths = [&] { return hardware_paths(sys.root); };
  seams.probe = [&](std::span<const EncoderPath> paths) {
    for (const auto& path : paths) probed.push_back(label(path));
    return probe_encoders(ffmpeg_command(), paths);
  };
  EXPECT_EQ(resolve_encoder(t.app, seams), "x264");
  EXPECT_EQ(probed, kAllHardware);
  EXPECT_EQ(encoder_path("x264").ffmpeg_encoder, "libx264");
}

TEST(Encoder, probes_that_hang_are_ended_and_the_rest_end_once_the_answer_is_known) {
  FakeFfmpeg hanging("exec sleep 30");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_encoders(hanging.base(), hardware(), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The first works at once: the others, still running, are not waited for.
  FakeFfmpeg first_works("case \"$*\" in *h264_nvenc*) exit 0;; *) exec sleep 30;; esac");
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_encoders(first_works.base(), hardware()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(testing::wait_until([] { return testing::ffmpeg_children().empty(); }, 2s));
}

TEST(Encoder, a_probe_that_cannot_start_fails) {
  auto request = ffmpeg_command();
  request.program = "/nonexistent/ffmpeg";
  EXPECT_EQ(probe_encoders(request, hardware()), std::nullopt);
}

TEST(Encoder, the_real_probes_agree_with_probing_one_encoder_at_a_time) {
  std::string expected = "x264";
  for (const auto& path : hardware_paths()) {
    EncoderPath one[] = {path};
    if (probe_encoders(ffmpeg_command(), one)) {
      expected = path.kind;
      break;
    }
  }
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  EXPECT_EQ(resolve_encoder(t.app), expected);
  EXPECT_EQ(t.state.encoder.copy(), expected);
}

TEST(Encoder, ffmpeg_encoder_names) {
  EXPECT_EQ(ffmpeg_encoder_name("nvenc"), "h264_nvenc");
  EXPECT_EQ(ffmpeg_encoder_name("amf"), "h264_vaapi");
  EXPECT_EQ(ffmpeg_encoder_name("qsv"), "h264_qsv");
  EXPECT_EQ(ffmpeg_encoder_name("x264"), "libx264");
  EXPECT_EQ(ffmpeg_encoder_name("Auto"), "libx264");
}

}  // namespace
}  // namespace zembra
