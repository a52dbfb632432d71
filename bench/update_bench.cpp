// The updater's download, check and install of a large signed package, against `minisign -V` plus `tar -x` of the
// same file, and the resident memory the download and the install add. See README.md.
//
// usage: update_bench [--mb N] [--runs N]
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "integrations/updater.h"

namespace fs = std::filesystem;
using namespace zembra;
using namespace zembra::bench;

namespace {

const fs::path kFixtures = ZEMBRA_UPDATE_FIXTURES;

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_or_die(const std::string& program, std::vector<std::string> args) {
  auto out = proc::run({program, std::move(args)});
  must(out && out->status.success(), program + " failed: " + (out ? out->err : out.error()));
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A version's folder like a real one: the program (this executable stands in for it, answering --version), text that compresses, and
// data that does not, so the compressed package is about `mb` MiB.
void make_payload(const fs::path& folder, std::size_t data_bytes) {
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "share" / "zembra");
  fs::copy_file("/proc/self/exe", folder / "bin" / "zembra");
  fs::permissions(folder / "bin" / "zembra", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += fmt::format("line {} of the release notes and licences\n", i);
  must(files::write_file_atomic(folder / "share" / "zembra" / "licences.txt", text).has_value(), "write text");
  std::mt19937_64 random(42);
  std::string data(data_bytes, '\0');
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  must(files::write_file_atomic(folder / "share" / "zembra" / "assets.bin", data).has_value(), "write data");
}

// <root>/versions/0.9.2/bin/zembra and current -> versions/0.9.2.
void make_install(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "versions" / "0.9.2" / "bin");
  must(files::write_file_atomic(root / "versions" / "0.9.2" / "bin" / "zembra", "old").has_value(), "old program");
  fs::create_directory_symlink("versions/0.9.2", root / "current");
}

}  // namespace

int main(int argc, char** argv) {
  // This program stands in for the packaged one, whose check run the install makes.
  if (argc == 2 && std::string(argv[1]) == "--version") return 0;
  int mb = 50;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--mb") mb = std::atoi(argv[i + 1]);
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
  }
  must(proc::find_program("minisign").has_value(), "needs minisign (apt install minisign)");

  fs::path work = fs::temp_directory_path() / fmt::format("zembra-update-bench-{}", ::getpid());
  fs::create_directories(work);
  fs::path package_path = work / "zembra-0.9.3.tar.gz";
  // The data that does not compress is sized so that the whole package comes out at `mb` MiB.
  const std::size_t target = static_cast<std::size_t>(mb) << 20;
  make_payload(work / "payload", target / 2);
  run_or_die("tar", {"-czf", package_path.string(), "-C", (work / "payload").string(), "."});
  std::size_t rest = fs::file_size(package_path) - target / 2;
  must(rest < target, "the package's other files alone are larger than the package asked for");
  fs::remove_all(work / "payload");
  make_payload(work / "payload", target - rest);
  run_or_die("tar", {"-czf", package_path.string(), "-C", (work / "payload").string(), "."});
  run_or_die("minisign", {"-S", "-s", (kFixtures / "zembra-test.key").string(), "-m", package_path.string(),
                          "-t", "zembra 0.9.3"});
  const std::uint64_t package_size = fs::file_size(package_path);
  std::string signature = files::read_file(package_path.string() + ".minisig").value();
  double loadavg[3] = {0, 0, 0};
  ::getloadavg(loadavg, 3);
  fmt::print("package {:.1f} MiB (3 files, {:.1f} MiB unpacked), load average {:.2f}\n", package_size / 1048576.0,
             (fs::file_size(work / "payload" / "share" / "zembra" / "assets.bin") +
              fs::file_size(work / "payload" / "share" / "zembra" / "licences.txt") +
              fs::file_size(work / "payload" / "bin" / "zembra")) / 1048576.0,
             loadavg[0]);

  // The yardstick: the two programs, each run as a user would, on the file in the page cache.
  std::vector<double> tool_times;
  for (int run = 0; run < runs; ++run) {
    fs::path out = work / "tar-out";
    fs::remove_all(out);
    fs::create_directories(out);
    auto start = Clock::now();
    run_or_die("minisign", {"-V", "-q", "-m", package_path.string(), "-p", (kFixtures / "zembra-test.pub").string()});
    run_or_die("tar", {"-xzf", package_path.string(), "-C", out.string()});
    tool_times.push_back(seconds_since(start));
  }

  // The app's path: download_update (the package handed over in 1 MiB pieces, as the network does, into a file in
  // the install root, and its signature checked from there) and install_downloaded_update (the check again,
  // unpacking, the new program's check run, the switch of `current`); the restart is left out.
  const std::string public_key = base64(files::read_file(kFixtures / "zembra-test.pub").value());
  AppState state;
  state.data_dir = work / "roaming";
  fs::create_directories(state.data_dir);
  testing::FakeDesktop desktop;
  App app{state, desktop};
  std::vector<double> check_times, install_times, total_times;
  long rss_before = 0, pss_before = 0, peak_during_download = 0, peak_during_install = 0;
  for (int run = 0; run < runs; ++run) {
    fs::path root = work / "install";
    make_install(root);
    UpdateState slots;
    Updater u{app, {}, {}, {}, &slots};
    u.config.endpoint = "https://updates.zembra.test/updates/latest.json";
    u.config.public_key = public_key;
    u.config.running_version = "0.9.2";
    // The network's hand-over: the package file read piece by piece.
    u.services.get = [&](const UpdateRequest& request) -> Result<UpdateReply> {
      std::ifstream in(package_path, std::ios::binary);
      std::vector<char> piece(1 << 20);
      while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !request.on_body(std::string_view(piece.data(), got))) return fail("stopped");
      }
      return UpdateReply{200, ""};
    };
    u.services.stop_replay = [] { return false; };
    u.services.start_replay = [] {};
    u.services.install_root = [root]() -> Result<fs::path> { return root; };
    u.services.restart = [](const fs::path&) -> Result<void> { return {}; };
    slots.update.set(Update{"0.9.3", std::nullopt, "https://updates.zembra.test/zembra-0.9.3.tar.gz", signature});

    long rss = status_kib("VmRSS");
    reset_peak_rss();
    auto start = Clock::now();
    auto downloaded = download_update(u);
    must(downloaded.has_value(), downloaded ? "" : downloaded.error());
    double checked = seconds_since(start);
    long download_peak = status_kib("VmHWM");
    auto taken = take_downloaded(slots);
    must(taken.has_value(), "no package");
    reset_peak_rss();
    auto install_start = Clock::now();
    auto installed = install_downloaded_update(u, *slots.update.copy(), std::move(*taken));
    must(installed.has_value(), installed ? "" : installed.error());
    double install = seconds_since(install_start);
    long peak = status_kib("VmHWM");
    must(fs::read_symlink(root / "current") == "versions/0.9.3", "current did not move");
    check_times.push_back(checked);
    install_times.push_back(install);
    total_times.push_back(seconds_since(start));
    rss_before = rss;
    pss_before = smaps_rollup_kib("Pss");
    peak_during_download = std::max(peak_during_download, download_peak - rss);
    peak_during_install = std::max(peak_during_install, peak - rss);
  }

  double tools = median(tool_times);
  double ours = median(total_times);
  fmt::print("minisign -V + tar -x (median of {}): {:.3f} s\n", runs, tools);
  fmt::print("app: download and check {:.3f} s + install {:.3f} s = {:.3f} s  ->  {:.2f}x  (goal <= 1.3x) {}\n",
             median(check_times), median(install_times), ours, ours / tools, ours / tools <= 1.3 ? "ok" : "MISSED");
  // Flat whatever the package's size: the pieces, the hash's buffer, libarchive's window.
  const long goal_kib = 16 * 1024;
  fmt::print("resident memory: {:.1f} MiB before (PSS {:.1f} MiB); the download adds at most {:.1f} MiB, the install {:.1f} MiB "
             "(goal < {:.0f} MiB each, whatever the package's size) {}\n",
             rss_before / 1024.0, pss_before / 1024.0, peak_during_download / 1024.0, peak_during_install / 1024.0, goal_kib / 1024.0,
             peak_during_download < goal_kib && peak_during_install < goal_kib ? "ok" : "MISSED");
  fs::remove_all(work);
  return 0;
}
