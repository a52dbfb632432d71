/*
 * Opens a non-blocking loopback listener on a port the system picks and takes connections off it.
 * After an accept failure other than an interruption, an aborted connection or an empty queue, the
 * acceptor pauses for 100 ms, and a poll loop can pass rest_end to poll_timeout_ms so it sleeps
 * through the pause.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"

namespace zembra::net {

Result<Listener> listen_on_loopback(int backlog) {
  Listener out;
  out.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!out.socket) return fail(files::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(out.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(out.socket.get(), backlog) != 0) {
    return fail(files::os_error(errno));
  }
  socklen_t length = sizeof addr;
  // If the port cannot be read back, the listener is still returned and its port stays 0.
  if (::getsockname(out.socket.get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) out.port = ntohs(addr.sin_port);
  return out;
}

proc::UniqueFd Acceptor::next(int listener, Clock::time_point now) {
  if (!accepting(now)) return {};
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return proc::UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // EAGAIN only means nothing waits; other errors, such as running out of descriptors, start the
    // pause.
    if (errno != EAGAIN && errno != EWOULDBLOCK) rest_until_ = now + std::chrono::milliseconds(100);
    return {};
  }
}

std::optional<Acceptor::Clock::time_point> Acceptor::rest_end(Clock::time_point now) const {
  if (accepting(now)) return std::nullopt;
  return rest_until_;
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> until) {
  if (!until) return -1;
  // Rounding up turns a deadline 0.3 ms away into 1 rather than 0, which would spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

}  // namespace zembra::net
