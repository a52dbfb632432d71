// Telling whose program is at the other end of a loopback connection, with real sockets and, where the test runs
// as root, a real program of another user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net.h"
#include "common/spawn.h"
#include "platform/socket_owner.h"

namespace zembra::testing {
namespace {

using namespace std::chrono_literals;

proc::UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  return proc::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Each way of finding the owner runs through the same cases: the socket diagnostics, which must be able to
// answer here, the socket tables, and the lookup the listeners use, which takes the first and falls back to the
// second.
struct Lookup {
  const char* name;
  std::optional<std::uint32_t> (*owner)(int fd);
};
const Lookup kLookups[] = {
    {"socket diagnostics",
     [](int fd) -> std::optional<std::uint32_t> {
       auto owner = sockets::peer_owner_from_diagnostics(fd);
       EXPECT_TRUE(owner) << owner.error();
       return owner.value_or(std::nullopt);
     }},
    {"socket tables", sockets::peer_owner_from_tables},
    {"either", sockets::loopback_peer_owner},
};

// A listener on the IPv6 loopback address, ::1.
struct Listener6 {
  proc::UniqueFd socket;
  std::uint16_t port = 0;
};
Listener6 listen_on_ipv6_loopback() {
  Listener6 out;
  out.socket.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof at;
  if (!out.socket || ::bind(out.socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(out.socket.get(), 4) != 0 ||
      ::getsockname(out.socket.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return {};
  }
  out.port = ntohs(at.sin6_port);
  return out;
}

// A client of this process connected to `address` ("127.0.0.1", "::ffff:127.0.0.1" or "::1") at `port`.
proc::UniqueFd connect_to(const char* address, std::uint16_t port) {
  const bool v4 = std::strchr(address, ':') == nullptr;
  proc::UniqueFd client(::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return {};
  int connected = -1;
  if (v4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return {};
    connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address, &to.sin6_addr) != 1) return {};
    connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (connected != 0) return {};
  return client;
}

// An IPv4 listener and one on ::1, and a client of this process for either: as an IPv4 socket, as an IPv6
// socket through the mapped address, or on ::1.
struct LoopbackListeners {
  static constexpr const char* kAddresses[] = {"127.0.0.1", "::ffff:127.0.0.1", "::1"};

  // The listener's end of a connection from `address`; the client has already closed when `client_closes`.
  proc::UniqueFd accept_from(const char* address, bool client_closes) {
    const bool on_ipv6 = std::string_view(address) == "::1";
    proc::UniqueFd client = connect_to(address, on_ipv6 ? listener6.port : listener->port);
    EXPECT_TRUE(client) << std::strerror(errno);
    if (client_closes) client.reset();
    proc::UniqueFd accepted = accept_within(on_ipv6 ? listener6.socket.get() : listener->socket.get(), 30s);
    if (!client_closes) held.push_back(std::move(client));
    return accepted;
  }

  Result<net::Listener> listener = net::listen_on_loopback(4);
  Listener6 listener6 = listen_on_ipv6_loopback();
  std::vector<proc::UniqueFd> held;
};

// Either way the accepted connection's peer is this user.
TEST(SocketOwner, a_loopback_peer_of_this_process_is_this_user) {
  LoopbackListeners listeners;
  ASSERT_TRUE(listeners.listener) << listeners.listener.error();
  ASSERT_TRUE(listeners.listener6.socket) << std::strerror(errno);
  for (const char* address : LoopbackListeners::kAddresses) {
    SCOPED_TRACE(address);
    proc::UniqueFd accepted = listeners.accept_from(address, false);
    ASSERT_TRUE(accepted);
    for (const auto& lookup : kLookups) EXPECT_EQ(lookup.owner(accepted.get()), ::geteuid()) << lookup.name;
  }
}

// A peer that has closed its socket is held by no process: nobody owns it.
TEST(SocketOwner, a_peer_that_closed_has_no_owner) {
  LoopbackListeners listeners;
  ASSERT_TRUE(listeners.listener) << listeners.listener.error();
  ASSERT_TRUE(listeners.listener6.socket) << std::strerror(errno);
  for (const char* address : LoopbackListeners::kAddresses) {
    SCOPED_TRACE(address);
    proc::UniqueFd accepted = listeners.accept_from(address, true);
    ASSERT_TRUE(accepted);
    for (const auto& lookup : kLookups) EXPECT_EQ(lookup.owner(accepted.get()), std::nullopt) << lookup.name;
  }
}

// Root can start a real program as another user ("nobody"); the connection it makes is that user's, not the
// listener's.
TEST(SocketOwner, another_users_program_is_that_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  auto listener = net::listen_on_loopback(4);
  ASSERT_TRUE(listener) << listener.error();
  proc::SpawnRequest request{"setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c",
                              fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; read -t 120 <&3", listener->port)}};
  auto other = proc::spawn(request);
  ASSERT_TRUE(other) << other.error();
  proc::UniqueFd accepted = accept_within(listener->socket.get(), 60s);
  ASSERT_TRUE(accepted) << "the other user's program did not connect";
  for (const auto& lookup : kLookups) EXPECT_EQ(lookup.owner(accepted.get()), 65534u) << lookup.name;
}

// The table as the kernel writes it: the listener's own accepted socket stands in it too, with the two ends the
// other way round, and a socket no process holds has inode 0.
TEST(SocketOwner, the_owner_is_read_from_the_peers_own_line) {
  auto hex_of = [](const sockets::SocketEnd& end, bool v4) {
    std::string text;
    for (std::size_t at = v4 ? 12 : 0; at < 16; at += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, end.address.data() + at, 4);
      text += fmt::format("{:08X}", word);
    }
    return fmt::format("{}:{:04X}", text, end.port);
  };
  sockets::SocketEnd listener_end, peer_end;
  const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(listener_end.address.data(), loopback, 16);
  std::memcpy(peer_end.address.data(), loopback, 16);
  listener_end.port = 40001;
  peer_end.port = 51234;
  auto line = [&](const sockets::SocketEnd& local, const sockets::SocketEnd& remote, bool v4, int uid, int inode) {
    return fmt::format("   1: {} {} 01 00000000:00000000 00:00000000 00000000 {:>5} 0 {} 1 0000000000000000 20 4 "
                       "30 10 -1\n",
                       hex_of(local, v4), hex_of(remote, v4), uid, inode);
  };
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode\n";
  struct Case {
    const char* what;
    std::string table;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"IPv4, the listener's line first",
       header + line(listener_end, peer_end, true, 1000, 4711) + line(peer_end, listener_end, true, 65534, 4712),
       65534},
      {"IPv4-mapped IPv6", header + line(peer_end, listener_end, false, 1001, 99), 1001},
      {"closed: inode 0", header + line(peer_end, listener_end, true, 1000, 0), std::nullopt},
      {"only the listener's line", header + line(listener_end, peer_end, true, 1000, 4711), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sockets::socket_owner_in_table(c.table, peer_end, listener_end), c.owner) << c.what;
  }
}

}  // namespace
}  // namespace zembra::testing
