#include "online/login.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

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
constexpr std::string_view kLinkUsed = "This login link was already used. Log in again.";
// A request line longer than this is no callback of ours; it is answered "Not found" without reading on.
constexpr std::size_t kMaxFirstLine = 8192;
// Connections read side by side; when more wait, the oldest gives way to the newest.
constexpr std::size_t kMaxConnections = 64;
// The listener's queue: as long as the system allows (listen() cuts it to net.core.somaxconn), so that another
// user's connection attempts cannot fill it between two rounds of taking them.
constexpr int kListenerQueue = std::numeric_limits<int>::max();
// Connections taken in one go before the ones already taken are read again.
constexpr std::size_t kAcceptsAtOnce = 512;
// How long an answered connection may take to send the rest of its request before it is closed.
constexpr auto kDrainTime = std::chrono::milliseconds(250);
constexpr std::size_t kMaxDrainBytes = 65536;
// How often a waiting login looks whether the user gave up on it.
constexpr auto kCancelLook = std::chrono::milliseconds(100);

// One connection of this user's programs to the listener: its first line is being read, or it has been answered
// and its remaining request bytes drain (closing a socket with unread input resets the connection, and the
// browser could lose the page).
struct Connection {
  proc::UniqueFd fd;
  Clock::time_point until;  // the end of its read or its drain
  std::string line = {};
  bool draining = false;
  std::size_t drained = 0;
};

void send_page(int fd, int status, std::string_view message) {
  std::string page = login_page(status, message);
  (void)::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// The matching callback's answer waits for the drain itself: the job goes on to the exchange right after.
void answer_and_drain(int fd, int status, std::string_view message) {
  send_page(fd, status, message);
  const auto until = Clock::now() + kDrainTime;
  char sink[4096];
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, net::poll_timeout_ms(until)) <= 0) return;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    drained += static_cast<std::size_t>(got);
  }
}

// What the listener of one login answers. The browser is given only the start address, whose first fetch is
// sent on to the service's login address; that address (with the nonce and the challenge) thus reaches no
// command line that another local user could read. A second fetch means someone else has the start address too,
// and may have the login address with it: that login ends, before any callback can be taken.
struct LoginLinks {
  std::string start_target;   // "/start/<one-time id>"
  std::string login_address;  // the service's login page for this login
  std::string nonce;
  bool started = false;       // the start address was fetched
};

enum class Callback { Matched, WrongWindow, NotOurs, Start, StartAgain, StartPeek };

// What one connection's first line asks for; the code when it is the matching callback.
Callback read_callback(const Connection& c, const LoginLinks& links, std::string& code) {
  auto words = text::split_words(c.line);
  std::string target = words.size() >= 2 ? words[1] : std::string();
  if (target == links.start_target) {
    // A link preview asks for the head alone: it must neither learn the login address nor use up the start.
    if (words[0] == "HEAD") return Callback::StartPeek;
    return links.started ? Callback::StartAgain : Callback::Start;
  }
  std::string_view query = target.starts_with("/done?") ? std::string_view(target).substr(6) : std::string_view();
  auto got_code = query_param(query, "code");
  auto got_nonce = query_param(query, "nonce");
  if (!got_code || !got_nonce) return Callback::NotOurs;
  if (*got_nonce != links.nonce) return Callback::WrongWindow;
  code = *got_code;
  return Callback::Matched;
}

// Sends the browser on to the service's login page; nothing of it is kept or cached by the browser.
void send_redirect(int fd, std::string_view location) {
  std::string answer = fmt::format(
      "HTTP/1.1 302 Found\r\nLocation: {}\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      location);
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

void send_get_only(int fd) {
  constexpr std::string_view answer =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// The folder that holds the login is the user's alone.
Result<void> make_private_folder(const fs::path& dir) {
  TRY_VOID(files::create_dirs(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(files::os_error(errno));
  return {};
}

enum class Step { Waiting, Done, Closed, LinkUsed };

// Reads what a connection has sent so far. A whole first line (up to and including its line feed, or up to the
// end of the stream) is answered; the matching callback's code is then handed back in `code`. A connection
// that breaks off or sends no text is closed without an answer.
Step read_connection(Connection& c, LoginLinks& links, std::string& code) {
  char buffer[8192];
  ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Step::Waiting : Step::Closed;
  if (c.draining) {
    c.drained += static_cast<std::size_t>(got);
    return got == 0 || c.drained >= kMaxDrainBytes ? Step::Closed : Step::Waiting;
  }
  c.line.append(buffer, static_cast<std::size_t>(got));
  if (auto lf = c.line.find('\n'); lf != std::string::npos) {
    c.line.resize(lf + 1);
  } else if (got > 0 && c.line.size() <= kMaxFirstLine) {
    return Step::Waiting;
  }
  auto drain = [&c] {
    c.draining = true;
    c.until = Clock::now() + kDrainTime;
    return Step::Waiting;
  };
  auto start_drain = [&c, &drain](int status, std::string_view message) {
    send_page(c.fd.get(), status, message);
    return drain();
  };
  if (c.line.size() > kMaxFirstLine) return start_drain(404, kNotFound);
  if (!text::is_valid_utf8(c.line)) return Step::Closed;
  switch (read_callback(c, links, code)) {
    case Callback::NotOurs:
      return start_drain(404, kNotFound);
    case Callback::StartPeek:
      send_get_only(c.fd.get());
      return drain();
    case Callback::WrongWindow:
      return start_drain(400, kWrongWindow);
    case Callback::Start:
      links.started = true;
      send_redirect(c.fd.get(), links.login_address);
      return drain();
    case Callback::StartAgain:
      answer_and_drain(c.fd.get(), 400, kLinkUsed);
      return Step::LinkUsed;
    case Callback::Matched:
      answer_and_drain(c.fd.get(), 200, kLoggedIn);
      return Step::Done;
  }
  return Step::Closed;
}

// Whose program is at the other end is looked up as the connection is taken, while that program surely still
// holds its socket.
bool peer_is_this_user(int fd, const LoginOptions& options, bool& refused_before) {
  auto owner = options.peer_owner(fd);
  if (owner && *owner == ::geteuid()) return true;
  if (!std::exchange(refused_before, true)) {
    log_line(owner ? fmt::format("[account] the login listener does not answer user {}'s programs", *owner)
                   : "[account] the login listener does not answer a connection whose owner is not known");
  }
  return false;
}

// Takes the connections that wait on the listener. Another user's program, or one whose owner is not known, is
// closed at once, unread and unanswered: it holds no place among the connections read side by side, and as
// fast as the queue fills it empties, so the user's own browser is never kept out of it.
void accept_waiting(int listener, net::Acceptor& acceptor, std::vector<Connection>& connections,
                    const LoginOptions& options, bool& refused_before) {
  for (std::size_t taken = 0; taken < kAcceptsAtOnce; ++taken) {
    auto now = Clock::now();
    proc::UniqueFd fd = acceptor.next(listener, now);
    if (!fd) return;
    if (!peer_is_this_user(fd.get(), options, refused_before)) continue;
    if (connections.size() == kMaxConnections) connections.erase(connections.begin());
    connections.push_back(Connection{std::move(fd), now + options.read_limit});
  }
}

// Waits for the callback whose nonce matches, answering every other request (the start address among them);
// gives its code. The first lines of all waiting connections are read side by side, each within the read limit,
// so a browser's idle speculative connections, or any other program of this user, can neither hold the real
// callback off nor end the login, unless it fetches the start address a second time; another user's programs
// are not answered at all. While the process has no descriptor to spare the listener rests instead of being
// polled. The user may give up meanwhile.
Result<std::string> wait_for_callback(int listener, LoginLinks& links, const LoginOptions& options,
                                      const PendingLogin& pending) {
  const auto deadline = Clock::now() + options.deadline;
  net::Acceptor acceptor;
  std::vector<Connection> connections;
  bool refused_before = false;
  std::vector<pollfd> polled;
  for (;;) {
    if (pending.cancelled()) return fail(std::string(kLoginCancelled));
    auto now = Clock::now();
    if (now > deadline) return fail("Login timed out. Try again.");
    std::erase_if(connections, [now](const Connection& c) { return now >= c.until; });

    auto wake = std::min(deadline, now + kCancelLook);
    polled.clear();
    if (acceptor.accepting(now)) {
      polled.push_back({listener, POLLIN, 0});
    } else if (auto rest = acceptor.rest_end(now)) {
      wake = std::min(wake, *rest);
    }
    for (const auto& c : connections) {
      polled.push_back({c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.until);
    }
    int ready = ::poll(polled.data(), polled.size(), net::poll_timeout_ms(wake));
    if (ready <= 0) continue;

    const bool listener_ready = acceptor.accepting(now) && polled.front().revents != 0;
    std::size_t first_connection = acceptor.accepting(now) ? 1 : 0;
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (polled[first_connection + i].revents == 0) continue;
      std::string code;
      switch (read_connection(connections[i], links, code)) {
        case Step::Waiting: break;
        case Step::Closed: closed.push_back(i); break;
        case Step::Done: return code;
        case Step::LinkUsed: return fail(std::string(kLinkUsed));
      }
    }
    for (auto i = closed.rbegin(); i != closed.rend(); ++i) {
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    if (listener_ready) accept_waiting(listener, acceptor, connections, options, refused_before);
  }
}

// Unpadded base64url, the alphabet RFC 7636 writes its verifier and challenge in.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// RFC 7636's S256 proof that the login is finished by the window that started it: a random verifier kept by
// the login job, its challenge in the login address, the verifier sent with the exchange. Another program that
// reads the address and sends the listener a code of its own cannot exchange it without the verifier.
Result<std::string> make_pkce_verifier() {
  if (sodium_init() < 0) return fail("the system's random source is not available");
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw.data(), raw.size());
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

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

std::string login_page(int status, std::string_view message) {
  std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Zembra!</title><body style=\"margin:0;display:grid;"
      "place-items:center;min-height:100vh;background:#1c1c1e;color:#f4f4f5;font:18px 'Segoe UI',system-ui,"
      "sans-serif\"><p>{}</p>",
      message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason_phrase(status), page.size(), page);
}

Result<std::string> exchange_login_code(std::string_view code, std::string_view verifier) {
  http::Request request = service_request("POST", "/api/auth/exchange");
  Json body = Json::object();
  body["code"] = std::string(code);
  body["code_verifier"] = std::string(verifier);
  request.body = json::dump_compact(body);
  request.headers.push_back("Content-Type: application/json");
  Json reply = TRY(send_api(request, ReplyUse::Act));
  if (!reply.is_object()) return fail("Login failed");
  auto token = reply.find("token");
  // The token goes into a header of every later request: anything but a plain word could add a header or make
  // every request fail while the app counts as logged in.
  if (token == reply.end() || !token->is_string() || !login_token_allowed(token->get_ref<const std::string&>())) {
    return fail("Login failed");
  }
  return token->get<std::string>();
}

Result<std::string> wait_for_login(std::string_view provider, const std::optional<std::string>& link_code,
                                   const fs::path& data_dir, const LoginOptions& options) {
  auto listener = net::listen_on_loopback(kListenerQueue);
  if (!listener) return fail("could not start the login listener");
  if (listener->port == 0) return fail("could not read the login listener's port");
  LoginLinks links;
  links.nonce = random_hex(24);
  links.start_target = "/start/" + random_hex(24);
  std::string verifier = TRY(make_pkce_verifier());
  links.login_address = fmt::format("{}/api/auth/login?provider={}&port={}&nonce={}&code_challenge={}"
                                    "&code_challenge_method=S256{}",
                                    service_base(), provider, listener->port, links.nonce, pkce_challenge(verifier),
                                    link_code ? "&link=" + text::percent_encode(*link_code) : std::string());
  // The browser's command line, which every local user can read, holds only the start address.
  const std::string start_address = fmt::format("http://127.0.0.1:{}{}", listener->port, links.start_target);
  PendingLogin pending(start_address);
  explorer::open_web_link(start_address);
  std::string code = TRY(wait_for_callback(listener->socket.get(), links, options, pending));
  std::string token = TRY(exchange_login_code(code, verifier));
  TRY_VOID(make_private_folder(data_dir));
  TRY_VOID(save_login_token(data_dir, token));
  return token;
}

Result<Json> account_login(App app, const std::optional<std::string>& provider, bool link,
                           const LoginOptions& options) {
  const std::string_view chosen = provider == "google" ? "google" : "discord";
  std::optional<std::string> link_code;
  if (link) {
    std::string token = TRY(require_token(app));
    auto reply = api_request("POST", "/api/auth/link", token, nullptr, ReplyUse::Act);
    if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
    auto member = reply->is_object() ? reply->find("link") : reply->end();
    if (!reply->is_object() || member == reply->end() || !member->is_string()) {
      return fail(map_api_error(app, "Couldn't start linking", token));
    }
    link_code = member->get<std::string>();
  }

  std::string token = TRY(wait_for_login(chosen, link_code, app.state.data_dir, options));
  app.state.token.set(token);
  log_line("[account] logged in");

  auto me = fetch_me(token);
  if (!me) return fail(map_api_error(app, std::move(me).error(), token));
  app.desktop.emit(events::kAccountChanged, "null");
  signal_feed_wake();
  return write_me(*me);
}

}  // namespace zembra
