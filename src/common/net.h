// Loopback TCP listeners for the app's small servers (the clip file server, the control endpoint).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/spawn.h"

namespace zembra::net {

struct Listener {
  proc::UniqueFd socket;  // non-blocking, close-on-exec
  std::uint16_t port = 0;  // 0 when the bound port could not be read back
};

// Listens on 127.0.0.1 on a port the system picks.
Result<Listener> listen_on_loopback(int backlog);

// Takes connections off a listener. When the process runs out of descriptors the listener stays readable, so
// the acceptor rests it for a moment instead of letting a poll loop spin on it.
class Acceptor {
 public:
  using Clock = std::chrono::steady_clock;

  // The next waiting connection (non-blocking, close-on-exec); none when none waits or while resting.
  proc::UniqueFd next(int listener, Clock::time_point now);
  // Whether the listener should be polled now, and when the rest ends.
  bool accepting(Clock::time_point now) const { return now >= rest_until_; }
  std::optional<Clock::time_point> rest_end(Clock::time_point now) const;

 private:
  Clock::time_point rest_until_{};
};

// A poll() time-out that ends at `until`: -1 (no end) without one, else 0 .. 60,000 ms.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace zembra::net
