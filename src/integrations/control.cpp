/*
 * Serves a small HTTP control interface on a loopback port. One reader thread accepts connections
 * and gathers request heads up to the blank line, and a pool of worker threads takes complete
 * heads from a shared queue. Each answer refuses requests that carry an Origin header or lack a
 * matching token header, routes method and path to a ControlActions callback, and writes one JSON
 * reply before the connection closes. start_control_endpoint builds the actions from the app,
 * starts the server, and writes pid, port, token and version to a private file in the data
 * directory for clients to read. The waiting heads belong to the reader alone; the queue and stop
 * flag are shared under one mutex.
 */
#include "integrations/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "capture/replay.h"
#include "clips/save_requests.h"
#include "common/files.h"
#include "common/net.h"
#include "common/random.h"
#include "common/spawn.h"
#include "common/text.h"
#include "core/log.h"
#include "core/settings_json.h"
#include "screen/screenshot.h"
#include "screen/snip.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;
using proc::UniqueFd;
using Clock = std::chrono::steady_clock;

std::string serialize_control_info(const ControlInfo& info) {
  Json out = Json::object();
  out["pid"] = info.pid;
  out["port"] = info.port;
  out["token"] = info.token;
  out["version"] = info.version;
  return json::dump_compact(out);
}

// A fresh token is made each start, so the token in an earlier run's control file no longer
// matches.
std::string make_control_token() { return random_hex(24); }

// ---- One request ----

ControlRequest parse_control_request(std::string_view head) {
  std::string text = text::lossy_utf8(head);
  auto lines = text::split_lines(text);
  ControlRequest request;
  // An empty head has no headers, so it ends as 401 at the token check.
  if (lines.empty()) return request;
  auto words = text::split_words(lines.front());
  if (words.size() > 0) request.method = words[0];
  if (words.size() > 1) request.path = words[1];
  // Lines after the request line are headers, and a line without a colon is skipped. Only the
  // first colon splits, so a value such as a host with a port keeps its colon. Names are
  // lower-cased in ASCII so lookups ignore case.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::trim(lines[i].substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    request.headers.emplace_back(std::move(name), text::trim(lines[i].substr(colon + 1)));
  }
  return request;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // No early exit: how long the comparison takes must not tell how many leading digits were right.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

Json control_ok_body() { return Json{{"ok", true}}; }

Json control_saved_body(std::string_view clip_name) {
  Json out = Json::object();
  out["name"] = std::string(clip_name);
  out["ok"] = true;
  return out;
}

Json control_error_body(std::string_view text) { return Json{{"error", std::string(text)}}; }

Json control_toggle_body(bool on) {
  Json out = Json::object();
  out["ok"] = true;
  out["on"] = on;
  return out;
}

Json control_state_body(const ControlState& state) {
  Json out = Json::object();
  out["game"] = state.game ? Json(*state.game) : Json(nullptr);
  out["mic"] = state.mic;
  out["paused"] = state.paused;
  out["recording"] = state.recording;
  out["sound"] = state.sound;
  return out;
}

namespace {

enum class Access { Granted, FromWebPage, WrongToken };

Access check_access(const ControlRequest& request, std::string_view token) {
  bool authorised = false;
  for (const auto& [name, value] : request.headers) {
    // An Origin header anywhere, before or after a good token, refuses the request.
    if (name == "origin") return Access::FromWebPage;
    // Any one token header that matches grants access; once one has, later ones are not compared.
    if (name == "x-zembra-token" && !authorised) authorised = tokens_equal(value, token);
  }
  return authorised ? Access::Granted : Access::WrongToken;
}

ControlReply error_reply(std::uint16_t status, std::string_view text) { return {status, control_error_body(text)}; }

ControlReply outcome(const Result<void>& done) {
  return done ? ControlReply{200, control_ok_body()} : error_reply(500, done.error());
}

ControlReply route(const ControlRequest& request, const ControlActions& actions) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "GET" && p == "/state") return {200, control_state_body(actions.state())};
  // Both paths save a clip; only /squad passes true.
  if (m == "POST" && (p == "/save" || p == "/squad")) {
    auto saved = actions.save(p == "/squad");
    return saved ? ControlReply{200, control_saved_body(*saved)} : error_reply(500, saved.error());
  }
  if (m == "POST" && p == "/snip") return outcome(actions.snip());
  if (m == "POST" && p == "/screenshot") return outcome(actions.screenshot());
  if (m == "POST" && (p == "/toggle/mic" || p == "/toggle/sound")) {
    auto on = actions.toggle(p == "/toggle/mic" ? ControlSwitch::Mic : ControlSwitch::Sound);
    return on ? ControlReply{200, control_toggle_body(*on)} : error_reply(500, on.error());
  }
  // Any other pair, including GET on a POST path, gets 404.
  return error_reply(404, "Not found");
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

ControlReply answer_control_request(std::string_view head, std::string_view token, const ControlActions& actions) {
  ControlRequest request = parse_control_request(head);
  // The web-page refusal ranks above the token: a request with an Origin header and the right
  // token still gets 403.
  switch (check_access(request, token)) {
    case Access::FromWebPage: return error_reply(403, "Not from a web page");
    case Access::WrongToken: return error_reply(401, "Wrong token");
    case Access::Granted: break;
  }
  return route(request, actions);
}

std::string format_control_reply(const ControlReply& reply) {
  std::string body = json::dump_compact(reply.body);
  // Connection: close matches the server closing after one reply. Content-Length counts the body's
  // bytes.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     reply.status, reason_phrase(reply.status), body.size(), body);
}

// ---- The server ----

namespace {

constexpr std::size_t kPieceBytes = 1024;
// A head that has not ended when more than this is held is dropped (the piece that follows is not kept).
constexpr std::size_t kMaxHeldBytes = 16384;
constexpr std::chrono::seconds kSendTimeout{5};

struct WaitingHead {
  UniqueFd socket;
  std::string held;
  Clock::time_point accepted;
  Clock::time_point last_piece;
};

struct Job {
  UniqueFd socket;
  std::string head;
};

enum class Piece { More, Complete, Drop };

Piece read_piece(WaitingHead& c) {
  char buf[kPieceBytes];
  ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, 0);
  // EAGAIN, EWOULDBLOCK and EINTR mean nothing to read yet, and the connection waits for the next
  // poll.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Piece::More : Piece::Drop;
  // Zero bytes means the peer closed before the head ended. The size test comes before the append,
  // so held can pass the limit by one piece: at 16000 bytes another 1024 are kept, and unless that
  // ends the head, the next read drops it.
  if (n == 0 || c.held.size() > kMaxHeldBytes) return Piece::Drop;
  c.held.append(buf, static_cast<std::size_t>(n));
  c.last_piece = Clock::now();
  // All of held is searched, so an end split across two pieces is still found. Bytes after the
  // blank line stay in the head.
  bool ended = c.held.size() >= 4 && c.held.find("\r\n\r\n") != std::string::npos;
  return ended ? Piece::Complete : Piece::More;
}

// Writes the whole reply; a client that stops reading gets 5 s. Bytes it sent that nobody will read (a body) are
// taken off first, so that closing does not reset the connection under the reply.
void send_reply(int fd, const std::string& reply) {
  int flags = ::fcntl(fd, F_GETFL);
  // Back to blocking mode, so send waits for room, with SO_SNDTIMEO as its limit.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval timeout{static_cast<time_t>(kSendTimeout.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An error or the send time-out abandons the reply; the socket closes when the job that owns
    // it ends.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  char sink[4096];
  // Reads at most 64 KiB and only what has already arrived, since MSG_DONTWAIT never waits, so a
  // client that keeps sending cannot hold the worker.
  for (std::size_t dropped = 0; dropped < 65536;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

class LoopbackControlServer final : public ControlServer {
 public:
  LoopbackControlServer(ControlActions actions, std::string token, ControlLimits limits)
      : actions_(std::move(actions)), token_(std::move(token)), limits_(limits) {}

  ~LoopbackControlServer() override {
    // stop wakes the workers, and each returns once the queue is empty. The joins wait for any
    // reply in progress.
    stop();
    for (auto& worker : workers_) worker.join();
  }

  Result<void> listen() {
    net::Listener listening = TRY(net::listen_on_loopback(SOMAXCONN));
    listener_ = std::move(listening.socket);
    port_ = listening.port;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(files::os_error(errno));
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // At least one worker is started, even when the limits give none.
    for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i) {
      workers_.emplace_back([this] { serve(); });
    }
    reader_ = std::thread([this] { gather(); });
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    {
      std::lock_guard guard(mutex_);
      // A second stop, such as the destructor's after stop_control_endpoint, does nothing.
      if (stopping_) return;
      stopping_ = true;
    }
    work_ready_.notify_all();
    (void)!::write(wake_write_.get(), "x", 1);
    // The reader is joined before the listener closes, so it never polls a closed descriptor.
    if (reader_.joinable()) reader_.join();
    listener_.reset();
    std::lock_guard guard(mutex_);
    // Queued jobs not yet taken are closed without a reply.
    queue_.clear();
  }

 private:
  bool stopping() {
    std::lock_guard guard(mutex_);
    return stopping_;
  }

  // The reader: accepts, gathers heads, hands complete ones to the workers.
  void gather() {
    std::vector<pollfd> fds;
    while (!stopping()) {
      // While the acceptor pauses, the listener stays in the set with no events asked for.
      short accepting = acceptor_.accepting(Clock::now()) ? POLLIN : 0;
      // Slot 0 is the listener, slot 1 the wake pipe, and slot i + 2 the waiting head i; the loops
      // below rely on this layout.
      fds.assign({{listener_.get(), accepting, 0}, {wake_read_.get(), POLLIN, 0}});
      for (const auto& c : waiting_) fds.push_back({c.socket.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wait_ms()) < 0 && errno != EINTR) {
        log_fmt("[control] stopped: {}", files::os_error(errno));
        return;
      }
      // Only the heads that were polled are read; heads accepted later in this round are appended
      // after them.
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Piece piece = read_piece(waiting_[i]);
        if (piece == Piece::Complete) hand_over(std::move(waiting_[i]));
        // The socket is reset after any end. If hand_over queued it, it was already moved out; if
        // not, this closes it unanswered. Empty sockets are then erased below.
        if (piece != Piece::More) waiting_[i].socket.reset();
      }
      Clock::time_point now = Clock::now();
      std::erase_if(waiting_, [&](const WaitingHead& c) {
        // The time-out counts from the last piece, not from the accept, so a head that keeps
        // arriving stays.
        return !c.socket || now - c.last_piece >= limits_.read_timeout;
      });
      // New connections are added only after the read loop, so the fds slots above stayed aligned
      // with waiting_.
      if (fds[0].revents & POLLIN) accept_all(now);
    }
    // On stop, heads still being gathered are closed unanswered.
    waiting_.clear();
  }

  // Until the next head's read time-out, or the end of a pause in accepting.
  int wait_ms() const {
    // rest_end gives the end of a pause in accepting, if any. The nearest of it and each head's
    // time-out becomes the poll wait.
    std::optional<Clock::time_point> next = acceptor_.rest_end(Clock::now());
    for (const auto& c : waiting_) {
      Clock::time_point end = c.last_piece + limits_.read_timeout;
      next = next ? std::min(*next, end) : end;
    }
    return net::poll_timeout_ms(next);
  }

  void accept_all(Clock::time_point now) {
    while (UniqueFd socket = acceptor_.next(listener_.get(), now)) {
      // When the list is full, the head accepted earliest is dropped to make room.
      if (waiting_.size() >= limits_.max_waiting) {
        auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                       [](const auto& a, const auto& b) { return a.accepted < b.accepted; });
        waiting_.erase(oldest);
      }
      waiting_.push_back({std::move(socket), {}, now, now});
    }
  }

  void hand_over(WaitingHead&& c) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_ || queue_.size() >= limits_.max_queued) return;  // closed by the caller, no reply
      queue_.push_back({std::move(c.socket), std::move(c.held)});
    }
    work_ready_.notify_one();
  }

  void serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // Wakes for a job or for stop; a worker returns only when stopping and the queue is empty.
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Answered outside the lock, so workers run actions and send replies in parallel.
      ControlReply reply = answer_control_request(job.head, token_, actions_);
      send_reply(job.socket.get(), format_control_reply(reply));
    }
  }

  ControlActions actions_;
  std::string token_;
  ControlLimits limits_;
  UniqueFd listener_;
  UniqueFd wake_read_, wake_write_;
  std::uint16_t port_ = 0;
  std::vector<WaitingHead> waiting_;  // the reader's own
  net::Acceptor acceptor_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;

  std::thread reader_;
  std::vector<std::thread> workers_;
};

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::listen(ControlActions actions, std::string token,
                                                             ControlLimits limits) {
  auto server = std::make_unique<LoopbackControlServer>(std::move(actions), std::move(token), limits);
  // On a failed listen the error is returned and the server is destroyed.
  TRY_VOID(server->listen());
  return std::unique_ptr<ControlServer>(std::move(server));
}

// ---- In the app ----

Result<bool> control_toggle(App app, const ApplySettingsChange& apply, ControlSwitch which) {
  auto flip = [which](Settings& s) {
    bool& value = which == ControlSwitch::Mic ? s.record_mic : s.record_system_audio;
    value = !value;
  };
  // apply returns the settings as they stand after the flip, and the reply reads the switch from
  // them. A failed change event does not fail the toggle.
  Settings applied = TRY(apply(app, flip));
  (void)emit_settings_changed(app, applied);
  return which == ControlSwitch::Mic ? applied.record_mic : applied.record_system_audio;
}

ControlActions control_actions(App app, ApplySettingsChange apply) {
  ControlActions actions;
  actions.state = [app] {
    RecorderStatus status = build_status(app);
    // The switches are read under the settings' lock, apart from build_status.
    auto [mic, sound] = app.state.settings.with_locked(
        [](Settings& s) { return std::pair(s.record_mic, s.record_system_audio); });
    // Paused is true whenever the status has a paused_for value.
    return ControlState{status.game, mic, status.paused_for.has_value(), status.recording, sound};
  };
  actions.save = [app](bool squad) -> Result<std::string> {
    SavedClip saved = TRY(save_clip_and_notify(app, squad));
    return saved.clip.name;
  };
  // The area screenshot runs on a thread of its own, as from its key; the reply does not wait for it.
  actions.snip = [app]() -> Result<void> {
    start_snip_thread(app);
    return {};
  };
  actions.screenshot = [app] { return take_screenshot(app); };
  // apply moves into the toggle action; the other actions copy app.
  actions.toggle = [app, apply = std::move(apply)](ControlSwitch which) { return control_toggle(app, apply, which); };
  return actions;
}

namespace {

// The endpoint of this run; it lives until the process ends.
std::atomic<ControlServer*> g_endpoint{nullptr};

}  // namespace

void start_control_endpoint(App app, const fs::path& data_dir, ApplySettingsChange apply) {
  std::string token = make_control_token();
  auto server = ControlServer::listen(control_actions(app, std::move(apply)), token);
  if (!server) {
    log_fmt("[control] couldn't start: {}", server.error());
    return;
  }
  std::uint16_t port = (*server)->port();
  // The pid, port, token and version are what the control file gives a client.
  ControlInfo info{static_cast<std::uint32_t>(::getpid()), port, std::move(token), std::string(build::kVersion)};
  auto written = files::write_file_atomic(data_dir / kControlFileName, serialize_control_info(info),
                                          files::Privacy::Private);
  if (!written) {
    log_fmt("[control] couldn't write {}: {}", kControlFileName, written.error());
    return;  // the server stops and closes its listener
  }
  log_fmt("[control] Stream Deck link on 127.0.0.1:{}", port);
  // Released only once the file is written. From here the server is never destroyed, so the
  // pointer stays valid for stop_control_endpoint.
  g_endpoint = server->release();
}

void stop_control_endpoint() {
  // The pointer is null when the endpoint never started, and stopping twice does nothing.
  if (ControlServer* endpoint = g_endpoint.load()) endpoint->stop();
}

}  // namespace zembra
