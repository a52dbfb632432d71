// The browser login beside a flood: another local user's program keeps thousands of connection attempts open
// against the login's listener (tests/fakes/flood), and the user's own browser (curl, as the login tests drive
// it) goes through the whole login redirect: the start address, the service's login page, the callback. Each run
// is a new login against the contract service, timed from the browser's start to its last answer. See README.md.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/connection_flood.h"
#include "fakes/online_service.h"
#include "measure.h"
#include "online/login.h"
#include "online/pending_login.h"
#include "online/service.h"

using namespace zembra;
using namespace std::chrono_literals;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

struct Run {
  double browser_ms = 0;     // the browser's start to its last answer
  double connect_ms = 0;     // curl's own figure: until its first connection (to the listener) was made
  long closed = 0;           // connections of the other user the listener took and closed during the login
  long closed_in_all = 0;    // the same since the flood started
  long made = 0;             // attempts the flood made in all
  bool logged_in = false;
};

std::string wait_for_address(const fs::path& file) {
  for (int i = 0; i < 1200 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(file);
  std::string address((std::istreambuf_iterator<char>(in)), {});
  fs::remove(file);
  return address;
}

Run one_login(const fs::path& data_dir, const fs::path& address_file, int attempts) {
  Run run;
  std::atomic<long> refused{0};
  LoginOptions options;
  options.deadline = 120s;
  options.peer_owner = [&refused](int fd) {
    auto owner =
        testing::flood_runs_as_other_user() ? sockets::loopback_peer_owner(fd) : testing::flood_peer_owner(fd);
    if (owner != ::geteuid()) ++refused;
    return owner;
  };
  auto login =
      std::async(std::launch::async, [&] { return wait_for_login("discord", std::nullopt, data_dir, options); });
  const std::string address = wait_for_address(address_file);
  std::smatch port;
  if (!std::regex_search(address, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/start/"))) {
    std::fprintf(stderr, "no start address\n");
    std::exit(1);
  }
  std::optional<testing::Flood> flood;
  if (attempts > 0) {
    auto started = testing::start_flood(ZEMBRA_CONNECTION_FLOOD, static_cast<std::uint16_t>(std::stoi(port[1])),
                                        attempts, 60s);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    flood = std::move(*started);
    std::this_thread::sleep_for(500ms);  // the flood under way, the queue refilled as it empties
  }
  const long refused_before = refused;
  const auto start = Clock::now();
  auto browser = proc::run({"curl", {"-q", "-s", "-L", "-o", "/dev/null", "-w", "%{http_code} %{time_connect}",
                                     "--max-time", "60", address}},
                           90s);
  run.browser_ms = bench::seconds_since(start) * 1000;
  run.closed = refused - refused_before;
  if (flood) run.made = testing::end_flood(*flood).value_or(-1);
  run.closed_in_all = refused;
  if (!browser || !browser->out.starts_with("200 ")) cancel_pending_logins();
  if (browser && browser->out.size() > 4) run.connect_ms = std::atof(browser->out.c_str() + 4) * 1000;
  auto token = login.get();
  run.logged_in = token.has_value() && browser && browser->out.starts_with("200 ");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, attempts = 3000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--attempts") attempts = std::max(1, std::atoi(argv[i + 1]));
  }
  char folder[] = "/tmp/zembra-login-bench.XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const fs::path dir = folder;
  fs::create_directories(dir / "bin");
  const fs::path address_file = dir / "address";
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" >" << address_file.string()
                                          << ".part && mv " << address_file.string() << ".part "
                                          << address_file.string() << "\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  testing::OnlineService service;
  set_service_base(service.base());

  std::printf("flood: %d attempts held open by %s\n", attempts,
              testing::flood_runs_as_other_user()
                  ? "a program of user 65534 (nobody, through setpriv)"
                  : "a program of this user from 127.0.0.2, which the owner lookup names user 65534");
  std::printf("load average at the start: %s\n", bench::load_average().c_str());
  bool all_in = true;
  for (int flooded : {0, 1}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      Run run = one_login(dir / "data", address_file, flooded ? attempts : 0);
      all_in = all_in && run.logged_in;
      times.push_back(run.browser_ms);
      if (flooded) {
        std::printf("  flooded run %d: whole redirect %.0f ms (connected in %.1f ms), %s; the listener closed %ld "
                    "of the other user's connections meanwhile (%ld since the flood started, which made %ld "
                    "attempts)\n",
                    i + 1, run.browser_ms, run.connect_ms, run.logged_in ? "logged in" : "NOT logged in", run.closed,
                    run.closed_in_all, run.made);
      } else {
        std::printf("  quiet run %d: whole redirect %.0f ms (connected in %.1f ms), %s\n", i + 1, run.browser_ms,
                    run.connect_ms, run.logged_in ? "logged in" : "NOT logged in");
      }
    }
    const double worst = *std::max_element(times.begin(), times.end());
    std::printf("%s: median %.0f ms, max %.0f ms%s\n", flooded ? "beside the flood" : "quiet", bench::median(times),
                worst, flooded ? (worst < 1000 ? " (goal < 1000 ms: met)" : " (goal < 1000 ms: missed)") : "");
  }
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  fs::remove_all(dir);
  return all_in ? 0 : 1;
}
