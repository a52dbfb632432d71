// The owner of a loopback connection's other end, from /proc/self/net/tcp and tcp6: each line is one socket of
// this network namespace with its two ends, its owner's uid and its inode.
#include "platform/socket_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "common/files.h"
#include "common/text.h"

namespace zembra::sockets {

namespace {

// A table is read whole; a machine with this many connections is not one the login runs on.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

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

std::optional<std::uint32_t> loopback_peer_owner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) return std::nullopt;
  auto our_end = end_of(ours);
  auto their_end = end_of(theirs);
  if (!our_end || !their_end) return std::nullopt;
  // The peer's socket is the one whose own end is the peer's address and whose other end is ours; an IPv6
  // socket that connected to the IPv4 address stands in tcp6 under the mapped form.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    auto text = files::read_file(table, kMaxTableBytes);
    if (!text) continue;
    if (auto owner = socket_owner_in_table(*text, *their_end, *our_end)) return owner;
  }
  return std::nullopt;
}

}  // namespace zembra::sockets
