// Another local user's program that keeps thousands of connection attempts open against a loopback listener
// (flood/connection_flood.cpp). As root the other user is real ("nobody", uid 65534, through setpriv); otherwise
// the program runs as this user, its attempts come from 127.0.0.2, and `flood_peer_owner` stands in for the
// owner lookup: it looks the owner up as the app does, then names a peer at that address user 65534.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/net.h"
#include "common/result.h"
#include "common/spawn.h"
#include "platform/socket_owner.h"

namespace zembra::testing {

constexpr std::uint32_t kFloodUser = 65534;

struct Flood {
  proc::Child program;
  bool real_other_user = false;  // false: this user's program, from 127.0.0.2
};

inline bool flood_runs_as_other_user() { return ::geteuid() == 0; }

// The owner of an accepted connection when the flood cannot run as another user.
inline std::optional<std::uint32_t> flood_peer_owner(int fd) {
  auto owner = sockets::loopback_peer_owner(fd);
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
      peer.sin_addr.s_addr == htonl(0x7f000002)) {
    return kFloodUser;
  }
  return owner;
}

// Starts `count` attempts against 127.0.0.1:`port` and waits until they are all under way.
inline Result<Flood> start_flood(const std::filesystem::path& program, std::uint16_t port, int count,
                                 std::chrono::milliseconds limit) {
  Flood flood;
  flood.real_other_user = flood_runs_as_other_user();
  proc::SpawnRequest request{program, {std::to_string(port), std::to_string(count)}};
  if (flood.real_other_user) {
    request.args.insert(request.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                               program.string()});
    request.program = "setpriv";
  } else {
    request.args.insert(request.args.end(), {"--from", "127.0.0.2"});
  }
  request.stdin_mode = proc::Stdio::Pipe;  // the flood ends when it closes
  request.stdout_mode = proc::Stdio::Pipe;
  request.stderr_mode = proc::Stdio::Inherit;
  auto started = proc::spawn(request);
  if (!started) return fail(started.error());
  flood.program = std::move(*started);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string said;
  while (said.find("ready\n") == std::string::npos) {
    pollfd p{flood.program.stdout_pipe.get(), POLLIN, 0};
    if (::poll(&p, 1, net::poll_timeout_ms(until)) <= 0) return fail("the flood did not get its attempts under way");
    char buffer[256];
    ssize_t got = ::read(flood.program.stdout_pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("the flood ended before its attempts were under way");
    said.append(buffer, static_cast<std::size_t>(got));
  }
  return flood;
}

// Ends the flood; how many attempts it made in all ("made N" as it says it), or none.
inline std::optional<long> end_flood(Flood& flood) {
  flood.program.stdin_pipe.reset();
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = ::read(flood.program.stdout_pipe.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  flood.program.wait();
  auto at = said.find("made ");
  if (at == std::string::npos) return std::nullopt;
  return std::atol(said.c_str() + at + 5);
}

}  // namespace zembra::testing
