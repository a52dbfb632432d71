// A large clip shared to the contract service on loopback, against `curl -T` of the same file to the same server,
// and the resident memory the share adds. See README.md.
//
// usage: share_bench [--mb N] [--runs N]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "measure.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "fakes/desktop_fake.h"
#include "fakes/online_service.h"
#include "online/service.h"
#include "online/share_upload.h"

namespace fs = std::filesystem;
using namespace zembra;
using namespace zembra::bench;

namespace {

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "share_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// A clip-like file that does not compress, written in pieces so that the bench itself never holds it.
void make_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::string piece(1 << 20, '\0');
  for (std::size_t written = 0; written < bytes; written += piece.size()) {
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(piece.data() + i, &v, 8);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), bytes - written)));
  }
  must(out.good(), "could not write the clip");
}

}  // namespace

int main(int argc, char** argv) {
  int mb = 200;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--mb") mb = std::atoi(argv[i + 1]);
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
  }
  must(proc::find_program("curl").has_value(), "needs curl");
  fs::path work = fs::temp_directory_path() / fmt::format("zembra-share-bench-{}", ::getpid());
  fs::create_directories(work);
  fs::path clip = work / "Clutch 2026-03-11 20-15-02.mp4";
  const std::size_t bytes = static_cast<std::size_t>(mb) * 1'000'000;
  make_file(clip, bytes);

  testing::OnlineService service;
  set_service_base(service.base());
  AppState state;
  state.data_dir = work / "roaming";
  fs::create_directories(state.data_dir);
  testing::FakeDesktop desktop;
  App app{state, desktop};

  double loadavg[3] = {0, 0, 0};
  ::getloadavg(loadavg, 3);
  fmt::print("clip {:.0f} MB, both uploads to the contract service at {} (Python), load average {:.2f}\n",
             bytes / 1e6, service.base(), loadavg[0]);

  std::vector<double> curl_times, app_times, app_cpu;
  long rss_before = 0, pss_before = 0, growth = 0;
  for (int run = 0; run < runs; ++run) {
    // The yardstick: curl -T of the same file to the same service's upload route, the PUT alone.
    service.control("reset");
    auto start = Clock::now();
    auto curl = proc::run({"curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: video/mp4",
                                    "-T", clip.string(), service.base() + fmt::format("/upload/curl-{}", run)}});
    curl_times.push_back(seconds_since(start));
    must(curl && curl->status.success() && curl->out == "200", "curl failed: " + (curl ? curl->out + curl->err : curl.error()));

    // The app: the whole share (the fingerprint, the share request, the streamed PUT, the confirmation). The
    // service forgets the earlier uploads first, so it holds one clip at a time and never finds this one again.
    service.control("reset");
    // The login in the app's slot, as after a login: a share ends when the login it started with is gone.
    std::string token = service.token_for("u1");
    state.token.set(token);
    rss_before = status_kib("VmRSS");
    pss_before = smaps_rollup_kib("Pss");
    reset_peak_rss();
    double cpu = cpu_seconds();
    start = Clock::now();
    auto shared = upload_share(app, token, {.title = clip.stem().string()}, {.progress_path = clip.string(), .video = clip});
    app_times.push_back(seconds_since(start));
    app_cpu.push_back(cpu_seconds() - cpu);
    must(shared.has_value(), shared ? "" : shared.error());
    must(shared->size == bytes, "the service holds another size");
    growth = std::max(growth, status_kib("VmHWM") - rss_before);
  }

  double yardstick = median(curl_times);
  double ours = median(app_times);
  fmt::print("curl -T (median of {}): {:.3f} s, {:.0f} MB/s\n", runs, yardstick, bytes / 1e6 / yardstick);
  fmt::print("app share (median of {}): {:.3f} s, {:.0f} MB/s, {:.3f} s CPU  ->  {:.2f}x curl  (goal <= 1.2x) {}\n", runs,
             ours, bytes / 1e6 / ours, median(app_cpu), ours / yardstick, ours / yardstick <= 1.2 ? "ok" : "MISSED");
  fmt::print("resident memory: {:.1f} MiB before (PSS {:.1f} MiB); the share adds at most {:.1f} MiB (goal < 16 MiB) {}\n",
             rss_before / 1024.0, pss_before / 1024.0, growth / 1024.0, growth < 16 * 1024 ? "ok" : "MISSED");
  fs::remove_all(work);
  return 0;
}
