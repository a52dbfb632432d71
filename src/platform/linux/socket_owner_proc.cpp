// The owner of a loopback connection's other end. The kernel's socket diagnostics (netlink) answer for the one
// socket asked about; /proc/self/net/tcp and tcp6 list every socket of this network namespace with its two ends,
// its owner's uid and its inode, and are read only when the diagnostics cannot be asked.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/files.h"
#include "common/spawn.h"
#include "common/text.h"

namespace zembra::sockets {

namespace {

// A table is read whole; a machine with this many connections is not one the login runs on.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const SocketEnd& end) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin());
}

std::optional<SocketEnd> end_of(const sockaddr_storage& address) {
  SocketEnd end;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin());
    std::memcpy(end.address.data() + 12, &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and a port (IPv6). The kernel writes each 32-bit word of the
// address as the number its bytes make in this machine's order, and the port as a number.
std::optional<SocketEnd> parse_end(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port || text.size() - colon - 1 != 4) return std::nullopt;
  SocketEnd end;
  end.port = *port;
  std::size_t words = colon / 8;
  std::size_t first = words == 1 ? 12 : 0;
  if (words == 1) std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin());
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parse_number<std::uint32_t>(text.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(end.address.data() + first + i * 4, &*word, 4);
  }
  return end;
}

struct Ends {
  SocketEnd ours;
  SocketEnd theirs;
};

std::optional<Ends> ends_of(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) return std::nullopt;
  auto our_end = end_of(ours);
  auto their_end = end_of(theirs);
  if (!our_end || !their_end) return std::nullopt;
  return Ends{*our_end, *their_end};
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diag_request(int family, const SocketEnd& local, const SocketEnd& remote) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // the one socket with these ends, not a dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  if (family == AF_INET) {
    std::memcpy(request.body.id.idiag_src, local.address.data() + 12, 4);
    std::memcpy(request.body.id.idiag_dst, remote.address.data() + 12, 4);
  } else {
    std::memcpy(request.body.id.idiag_src, local.address.data(), 16);
    std::memcpy(request.body.id.idiag_dst, remote.address.data(), 16);
  }
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The owner of the TCP socket of `family` whose own end is `local` and whose other end is `remote`, as the socket
// diagnostics give it: none when there is no such socket or no process holds it (inode 0, as in the tables).
Result<std::optional<std::uint32_t>> ask_diagnostics(int family, const SocketEnd& local, const SocketEnd& remote) {
  proc::UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return fail(files::os_error(errno));
  const DiagRequest request = diag_request(family, local, remote);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return fail(files::os_error(errno));
  }
  // The kernel answers while it takes the question: the answer is there when sendto returns.
  alignas(nlmsghdr) unsigned char buffer[8192];
  ssize_t got = ::recv(link.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0) return fail(files::os_error(errno));
  nlmsghdr header{};
  if (static_cast<std::size_t>(got) < sizeof header) return fail("the socket diagnostics answered nothing");
  std::memcpy(&header, buffer, sizeof header);
  if (header.nlmsg_len > static_cast<std::size_t>(got)) return fail("the socket diagnostics' answer was cut short");
  const unsigned char* payload = buffer + NLMSG_HDRLEN;
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof error)) return fail("the socket diagnostics' answer was cut short");
    std::memcpy(&error, payload, sizeof error);
    if (error.error == -ENOENT) return std::nullopt;
    return fail(files::os_error(-error.error));
  }
  inet_diag_msg found{};
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof found)) {
    return fail("the socket diagnostics gave no socket");
  }
  std::memcpy(&found, payload, sizeof found);
  // When no socket has both ends, a listener on the peer's port may answer instead: it is not the peer.
  if (found.idiag_state == TCP_LISTEN || found.id.idiag_sport != request.body.id.idiag_sport ||
      found.id.idiag_dport != request.body.id.idiag_dport) {
    return std::nullopt;
  }
  if (found.idiag_inode == 0) return std::nullopt;
  return found.idiag_uid;
}

}  // namespace

std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const SocketEnd& local,
                                                   const SocketEnd& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  for (std::string_view line : text::split_lines(table)) {
    auto fields = text::split_words(line);
    if (fields.size() < 10) continue;
    if (parse_end(fields[1]) != local || parse_end(fields[2]) != remote) continue;
    auto inode = parse_number<std::uint64_t>(fields[9], 10);
    if (!inode || *inode == 0) return std::nullopt;
    return parse_number<std::uint32_t>(fields[7], 10);
  }
  return std::nullopt;
}

Result<std::optional<std::uint32_t>> peer_owner_from_diagnostics(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return fail("the connection's ends cannot be read");
  // The peer's socket is the one whose own end is the peer's address and whose other end is ours. Asked as IPv4,
  // the kernel finds an IPv4 socket or an IPv6 one that connected through the mapped address; the IPv6 question
  // follows, as the table reader also looks in tcp6.
  if (is_mapped(ends->theirs)) {
    if (auto owner = TRY(ask_diagnostics(AF_INET, ends->theirs, ends->ours))) return owner;
  }
  return ask_diagnostics(AF_INET6, ends->theirs, ends->ours);
}

std::optional<std::uint32_t> peer_owner_from_tables(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  // An IPv6 socket that connected to the IPv4 address stands in tcp6 under the mapped form.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    auto text = files::read_file(table, kMaxTableBytes);
    if (!text) continue;
    if (auto owner = socket_owner_in_table(*text, ends->theirs, ends->ours)) return owner;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> loopback_peer_owner(int fd) {
  if (auto owner = peer_owner_from_diagnostics(fd)) return *owner;
  return peer_owner_from_tables(fd);
}

}  // namespace zembra::sockets
