#include "online/login.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/files.h"
#include "common/net.h"
#include "common/random.h"
#include "common/text.h"
#include "core/events.h"
#include "core/log.h"
#include "core/login_token.h"
#include "online/api.h"
#include "online/feed_wake.h"
#include "online/pending_login.h"
#include "online/service.h"
#include "online/stats_upload.h"
#include "platform/desktop.h"
#include "platform/explorer.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kWrongWindow = "This login link isn't for this Zembra! window. Try again from the app.";
constexpr std::string_view kLoggedIn = "You're logged in to Zembra!. You can close this tab.";
// A request line longer than this is no callback of ours; it is answered "Not found" without reading on.
constexpr std::size_t kMaxFirstLine = 8192;

struct FirstLine {
  enum class Outcome { Line, TooLong, Failed } outcome;
  std::string text;
};

// The bytes up to and including the first line feed (or up to the end of the stream), read within `limit`
// from the start: a connection that stays silent or trickles is given up on.
FirstLine read_first_line(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string line;
  char buffer[8192];
  for (;;) {
    int wait_ms = net::poll_timeout_ms(until);
    if (wait_ms == 0 && Clock::now() >= until) return {FirstLine::Outcome::Failed, {}};
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return {FirstLine::Outcome::Failed, {}};
    if (ready <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {FirstLine::Outcome::Failed, {}};
    }
    if (got == 0) return {FirstLine::Outcome::Line, std::move(line)};
    line.append(buffer, static_cast<std::size_t>(got));
    if (auto lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf + 1);
      return {FirstLine::Outcome::Line, std::move(line)};
    }
    if (line.size() > kMaxFirstLine) return {FirstLine::Outcome::TooLong, {}};
  }
}

// Writes the answer, then lets the browser's remaining request bytes drain for a moment: closing a socket with
// unread input resets the connection, and the browser could lose the page.
void answer(int fd, int status, std::string_view message) {
  std::string page = login_page(status, message);
  (void)::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(250);
  char sink[4096];
  for (std::size_t drained = 0; drained < 65536;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, net::poll_timeout_ms(until)) <= 0) return;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got <= 0) return;
    drained += static_cast<std::size_t>(got);
  }
}

enum class Callback { Matched, WrongWindow, NotOurs };

// What one connection's first line asks for; the code when it is the matching callback.
Callback read_callback(std::string_view line, std::string_view nonce, std::string& code) {
  auto words = text::split_words(line);
  std::string target = words.size() >= 2 ? words[1] : std::string();
  std::string_view query = target.starts_with("/done?") ? std::string_view(target).substr(6) : std::string_view();
  auto got_code = query_param(query, "code");
  auto got_nonce = query_param(query, "nonce");
  if (!got_code || !got_nonce) return Callback::NotOurs;
  if (*got_nonce != nonce) return Callback::WrongWindow;
  code = *got_code;
  return Callback::Matched;
}

// The folder that holds the login is the user's alone.
Result<void> make_private_folder(const fs::path& dir) {
  TRY_VOID(files::create_dirs(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(files::os_error(errno));
  return {};
}

// Waits for the callback whose nonce matches, answering every other request; gives its code. A connection
// that sends nothing in time, breaks off or sends no text is closed and the wait goes on: a browser's idle
// speculative connection, or any other local program, must not end the login. The user may give up meanwhile.
Result<std::string> wait_for_callback(int listener, std::string_view nonce, const LoginTiming& timing,
                                      const PendingLogin& pending) {
  const auto deadline = Clock::now() + timing.deadline;
  net::Acceptor acceptor;
  for (;;) {
    if (pending.cancelled()) return fail(std::string(kLoginCancelled));
    if (Clock::now() > deadline) return fail("Login timed out. Try again.");
    proc::UniqueFd connection = acceptor.next(listener, Clock::now());
    if (!connection) {
      pollfd p{listener, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(timing.accept_period.count()));
      continue;
    }
    FirstLine first = read_first_line(connection.get(), timing.read_limit);
    if (first.outcome == FirstLine::Outcome::Failed || !text::is_valid_utf8(first.text)) continue;
    if (first.outcome == FirstLine::Outcome::TooLong) {
      answer(connection.get(), 404, kNotFound);
      continue;
    }
    std::string code;
    switch (read_callback(first.text, nonce, code)) {
      case Callback::NotOurs:
        answer(connection.get(), 404, kNotFound);
        break;
      case Callback::WrongWindow:
        answer(connection.get(), 400, kWrongWindow);
        break;
      case Callback::Matched:
        answer(connection.get(), 200, kLoggedIn);
        return code;
    }
  }
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    std::string_view member = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (member.starts_with(prefix)) return std::string(member.substr(prefix.size()));
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string login_page(int status, std::string_view message) {
  std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Zembra!</title><body style=\"margin:0;display:grid;"
      "place-items:center;min-height:100vh;background:#1c1c1e;color:#f4f4f5;font:18px 'Segoe UI',system-ui,"
      "sans-serif\"><p>{}</p>",
      message);
  return fmt::format(
      "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

Result<std::string> exchange_login_code(std::string_view code) {
  http::Request request = service_request("POST", "/api/auth/exchange");
  Json body = Json::object();
  body["code"] = std::string(code);
  request.body = json::dump_compact(body);
  request.headers.push_back("Content-Type: application/json");
  Json reply = TRY(send_api(request));
  if (!reply.is_object()) return fail("Login failed");
  auto token = reply.find("token");
  if (token == reply.end() || !token->is_string()) return fail("Login failed");
  return token->get<std::string>();
}

Result<std::string> wait_for_login(std::string_view provider, const std::optional<std::string>& link_code,
                                   const fs::path& data_dir, const LoginTiming& timing) {
  auto listener = net::listen_on_loopback(16);
  if (!listener) return fail("could not start the login listener");
  if (listener->port == 0) return fail("could not read the login listener's port");
  std::string nonce = random_hex(24);
  // The address holds "&" and a code of the service's choosing: it goes to the browser as one argument.
  std::string address = fmt::format("{}/api/auth/login?provider={}&port={}&nonce={}{}", service_base(), provider,
                                    listener->port, nonce, link_code ? "&link=" + *link_code : std::string());
  PendingLogin pending(address);
  explorer::open_web_link(address);
  std::string code = TRY(wait_for_callback(listener->socket.get(), nonce, timing, pending));
  std::string token = TRY(exchange_login_code(code));
  TRY_VOID(make_private_folder(data_dir));
  TRY_VOID(save_login_token(data_dir, token));
  return token;
}

Result<Json> account_login(App app, const std::optional<std::string>& provider, bool link, const LoginTiming& timing) {
  const std::string_view chosen = provider == "google" ? "google" : "discord";
  std::optional<std::string> link_code;
  if (link) {
    std::string token = TRY(require_token(app));
    auto reply = api_request("POST", "/api/auth/link", token, nullptr);
    if (!reply) return fail(map_api_error(app, std::move(reply).error()));
    auto member = reply->is_object() ? reply->find("link") : reply->end();
    if (!reply->is_object() || member == reply->end() || !member->is_string()) {
      return fail(map_api_error(app, "Couldn't start linking"));
    }
    link_code = member->get<std::string>();
  }

  std::string token = TRY(wait_for_login(chosen, link_code, app.state.data_dir, timing));
  app.state.token.set(token);
  log_line("[account] logged in");

  auto me = fetch_me(token);
  if (!me) return fail(map_api_error(app, std::move(me).error()));
  app.desktop.emit(events::kAccountChanged, "null");
  signal_feed_wake();
  return write_me(*me);
}

}  // namespace zembra
