// Who is at the other end of a loopback connection. Every local user's programs can connect to a listener on
// 127.0.0.1; the kernel tells which user owns the socket that connected, through its socket diagnostics (one
// question about one socket) or its socket tables (every socket of the machine, read whole).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace zembra::sockets {

// One end of a TCP connection: its address as IPv6 (an IPv4 address in its mapped form, ::ffff:a.b.c.d) and its
// port.
struct SocketEnd {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};

// The user who owns the socket at the other end of the connected TCP socket `fd`, when that end is a socket of
// this machine held by a process; none when it cannot be found (the peer is elsewhere or has closed, or the
// kernel cannot be asked). The socket diagnostics are asked; the tables are read only when they cannot answer.
std::optional<std::uint32_t> loopback_peer_owner(int fd);

// The same through the socket diagnostics alone: an error when they cannot be asked (no netlink socket, a kernel
// without them). Its cost does not grow with the number of sockets on the machine.
Result<std::optional<std::uint32_t>> peer_owner_from_diagnostics(int fd);

// The same through the socket tables in /proc alone, which are read whole.
std::optional<std::uint32_t> peer_owner_from_tables(int fd);

// The owner of the socket whose own end is `local` and whose other end is `remote`, in the text of a socket table
// ("tcp" or "tcp6" as the kernel writes it, addresses in this machine's byte order). A socket that no process
// holds any more (inode 0: closed, or waiting out its time) has no owner.
std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const SocketEnd& local,
                                                   const SocketEnd& remote);

}  // namespace zembra::sockets
