#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/encoder.h"
#include "capture/ffmpeg.h"
#include "capture_test_env.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestApp;

struct ProbeLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> working;
  EncoderProbe probe() {
    return [this](std::string_view encoder) {
      std::lock_guard guard(mutex);
      calls.emplace_back(encoder);
      return working.contains(std::string(encoder));
    };
  }
};

TEST(Encoder, an_explicit_setting_is_used_unchanged_without_probing) {
  for (const char* setting : {"nvenc", "x264", "Auto", "something"}) {
    TestApp t;
    t.state.settings.with_locked([&](Settings& s) { s.encoder = setting; });
    ProbeLog log;
    EXPECT_EQ(resolve_encoder(t.app, log.probe()), setting);
    EXPECT_TRUE(log.calls.empty()) << setting;
    EXPECT_EQ(t.state.encoder.copy(), std::nullopt) << setting;
  }
}

TEST(Encoder, auto_probes_in_order_and_remembers_the_first_that_works) {
  struct Case {
    std::set<std::string> working;
    std::string expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"h264_nvenc", "h264_amf", "h264_qsv"}, "nvenc", {"h264_nvenc"}},
      {{"h264_amf"}, "amf", {"h264_nvenc", "h264_amf"}},
      {{"h264_qsv"}, "qsv", {"h264_nvenc", "h264_amf", "h264_qsv"}},
      {{}, "x264", {"h264_nvenc", "h264_amf", "h264_qsv"}},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
    ProbeLog log;
    log.working = c.working;
    EXPECT_EQ(resolve_encoder(t.app, log.probe()), c.expected);
    EXPECT_EQ(log.calls, c.calls);
    EXPECT_EQ(t.state.encoder.copy(), c.expected);
    // Later calls answer from the remembered kind.
    EXPECT_EQ(resolve_encoder(t.app, log.probe()), c.expected);
    EXPECT_EQ(log.calls.size(), c.calls.size());
  }
}

TEST(Encoder, a_cleared_kind_is_probed_again) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  ProbeLog log;
  EXPECT_EQ(resolve_encoder(t.app, log.probe()), "x264");
  t.state.encoder.set(std::nullopt);
  log.working = {"h264_qsv"};
  EXPECT_EQ(resolve_encoder(t.app, log.probe()), "qsv");
  EXPECT_EQ(log.calls.size(), 6u);
}

TEST(Encoder, concurrent_first_calls_probe_once) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  std::atomic<int> probes{0};
  EncoderProbe slow = [&](std::string_view) {
    ++probes;
    std::this_thread::sleep_for(50ms);
    return false;
  };
  std::string a, b;
  std::thread first([&] { a = resolve_encoder(t.app, slow); });
  std::thread second([&] { b = resolve_encoder(t.app, slow); });
  first.join();
  second.join();
  EXPECT_EQ(a, "x264");
  EXPECT_EQ(b, "x264");
  EXPECT_EQ(probes.load(), 3);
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

TEST(Encoder, a_probe_runs_five_black_frames_and_succeeds_on_exit_code_0) {
  FakeFfmpeg fake("case \"$*\" in *h264_amf*) exit 0;; *) exit 1;; esac");
  EXPECT_FALSE(probe_encoder(fake.base(), "h264_nvenc"));
  EXPECT_TRUE(probe_encoder(fake.base(), "h264_amf"));
  EXPECT_EQ(testing::read_text(fake.argv_log),
            "-hide_banner -loglevel error -y -f lavfi -i color=black:s=256x256:r=30 -frames:v 5 -pix_fmt nv12 -c:v "
            "h264_nvenc -f null -\n"
            "-hide_banner -loglevel error -y -f lavfi -i color=black:s=256x256:r=30 -frames:v 5 -pix_fmt nv12 -c:v "
            "h264_amf -f null -\n");
}

TEST(Encoder, a_probe_that_hangs_is_ended) {
  FakeFfmpeg fake("exec sleep 30");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_encoder(fake.base(), "h264_nvenc", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Encoder, a_probe_that_cannot_start_fails) {
  auto request = ffmpeg_command();
  request.program = "/nonexistent/ffmpeg";
  EXPECT_FALSE(probe_encoder(request, "h264_nvenc"));
}

TEST(Encoder, the_real_probe_on_this_machine_settles_on_a_known_kind) {
  TestApp t;
  t.state.settings.with_locked([](Settings& s) { s.encoder = "auto"; });
  std::string kind = resolve_encoder(t.app);
  EXPECT_TRUE(kind == "nvenc" || kind == "amf" || kind == "qsv" || kind == "x264") << kind;
  EXPECT_EQ(t.state.encoder.copy(), kind);
}

TEST(Encoder, ffmpeg_encoder_names) {
  EXPECT_EQ(ffmpeg_encoder_name("nvenc"), "h264_nvenc");
  EXPECT_EQ(ffmpeg_encoder_name("amf"), "h264_amf");
  EXPECT_EQ(ffmpeg_encoder_name("qsv"), "h264_qsv");
  EXPECT_EQ(ffmpeg_encoder_name("x264"), "libx264");
  EXPECT_EQ(ffmpeg_encoder_name("Auto"), "libx264");
}

}  // namespace
}  // namespace zembra
