// The browser logins that are waiting for their callback. The user can give up on one (the listener stops at
// once instead of holding its port for minutes), and copy its address when no browser came up to open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zembra {

inline constexpr std::string_view kLoginCancelled = "Login cancelled";

// Registers a waiting login with the address the browser was sent to; gives its id.
std::uint64_t begin_pending_login(std::string address);
// The login is no longer waiting (its callback came, it failed or it was cancelled).
void end_pending_login(std::uint64_t id);
// Whether `cancel_pending_logins` was called while this login waited.
bool pending_login_cancelled(std::uint64_t id);
// The address of the newest login still waiting, if any.
std::optional<std::string> pending_login_address();
// Ends the wait of every login now waiting; each then fails with kLoginCancelled.
void cancel_pending_logins();

// Keeps a login registered for as long as it waits.
class PendingLogin {
 public:
  explicit PendingLogin(std::string address) : id_(begin_pending_login(std::move(address))) {}
  ~PendingLogin() { end_pending_login(id_); }
  PendingLogin(const PendingLogin&) = delete;
  PendingLogin& operator=(const PendingLogin&) = delete;
  bool cancelled() const { return pending_login_cancelled(id_); }

 private:
  std::uint64_t id_;
};

}  // namespace zembra
