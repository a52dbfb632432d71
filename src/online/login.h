// Logging in through the system browser. The browser is given a one-time start address on a small listener on
// the loopback address, which sends it on to the service's login page with a sign-in provider, the listener's
// port, a random nonce and a PKCE challenge; after the sign-in the browser is sent back to that listener with a
// one-time code and the nonce, and the code is exchanged for the login token. A second fetch of the start
// address ends the login with "This login link was already used. Log in again.". Only connections of this
// user's own programs are answered: any local user can reach a loopback listener, and another user's connection
// is closed as soon as it is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "platform/socket_owner.h"

namespace zembra {

struct LoginOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};  // for the matching callback
  std::chrono::milliseconds read_limit{std::chrono::seconds(5)};  // for each connection's first line
  // The user who owns the other end of an accepted connection (none: unknown). Only this process's own user
  // is answered; any other connection is closed at once.
  std::function<std::optional<std::uint32_t>(int fd)> peer_owner = sockets::loopback_peer_owner;
};

// The command: `provider` "google" logs in with Google, anything else (or none) with Discord; `link` adds
// the login to the signed-in account. Replies the new account; sends "account-changed" and wakes the feed.
Result<json::Json> account_login(App app, const std::optional<std::string>& provider, bool link,
                                 const LoginOptions& options = {});

// Listens, opens the browser at the start address, waits for the matching callback, exchanges its code and
// stores the token in account.bin in `data_dir`. Gives the token.
Result<std::string> wait_for_login(std::string_view provider, const std::optional<std::string>& link_code,
                                   const std::filesystem::path& data_dir, const LoginOptions& options = {});

// The value of the first member of `query` that begins with "<name>=", up to the next "&"; taken as it is
// (no percent decoding).
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The whole answer to the browser: status line with the status's own reason phrase, headers and the small page.
std::string login_page(int status, std::string_view message);

// POST /api/auth/exchange {"code", "code_verifier"} without the bearer header: the token, or "Login failed"
// (also for a token that login_token_allowed refuses).
Result<std::string> exchange_login_code(std::string_view code, std::string_view verifier);

// The S256 challenge of a verifier: its SHA-256 digest in unpadded base64url.
std::string pkce_challenge(std::string_view verifier);

}  // namespace zembra
