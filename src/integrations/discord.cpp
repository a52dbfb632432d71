/*
 * Builds and exchanges the local Discord IPC messages and runs the presence thread. Messages are
 * compact JSON inside 8-byte little-endian frame headers, sent and read on a non-blocking socket.
 * Every wait goes through wait_ready, which ends at a deadline or when the stop pipe turns
 * readable. DiscordPresence::cycle decides each turn whether to connect, resend, clear or drop.
 * The thread loop calls cycle, then sleeps on the same stop pipe that stop_discord_presence writes
 * to, so one byte on that pipe ends both the sleep and any wait on the client.
 */
#include "integrations/discord.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "common/files.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;
using proc::UniqueFd;
using Clock = std::chrono::steady_clock;

// ---- Messages ----

namespace {

// Least significant byte first: 300 is appended as 2C 01 00 00.
void put_u32le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t get_u32le(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

// A 10-byte payload with op 1 gives 01 00 00 00 0A 00 00 00, then the 10 payload bytes.
std::string encode_discord_frame(std::uint32_t op, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put_u32le(out, op);
  put_u32le(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The messages' members are written in ascending byte order of their names.
std::string discord_handshake(std::string_view client_id) {
  Json out = Json::object();
  out["client_id"] = std::string(client_id);
  out["v"] = 1;
  return json::dump_compact(out);
}

Json discord_activity(const PresenceGame& game, std::string_view site_url) {
  Json assets = Json::object();
  assets["large_image"] = "logo";
  assets["large_text"] = std::string(build::kProductName);
  Json button = Json::object();
  button["label"] = "Get Zembra!";
  button["url"] = std::string(site_url);
  Json out = Json::object();
  out["assets"] = std::move(assets);
  out["buttons"] = Json::array({std::move(button)});
  out["details"] = fmt::format("Clipping {}", game.name);
  // The client counts the elapsed time from this Unix second, so a new `since` shows a new timer.
  out["timestamps"] = Json{{"start", game.since}};
  return out;
}

std::string discord_set_activity(const Json& activity, std::uint32_t pid, std::uint64_t nonce) {
  Json args = Json::object();
  args["activity"] = activity;
  args["pid"] = pid;
  Json out = Json::object();
  out["args"] = std::move(args);
  out["cmd"] = "SET_ACTIVITY";
  // The nonce goes out as a decimal string, not as a JSON number.
  out["nonce"] = std::to_string(nonce);
  return json::dump_compact(out);
}

// ---- The connection ----

namespace {

constexpr std::uint32_t kOpHandshake = 0;
constexpr std::uint32_t kOpFrame = 1;

// Waits until `fd` is ready for `events`; fails at the deadline or as soon as the stop is asked for.
Result<void> wait_ready(int fd, short events, const DiscordIo& io, Clock::time_point deadline) {
  for (;;) {
    // Rounded up so that a deadline 0.4 ms away still polls for 1 ms instead of failing before it
    // is reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("the Discord client did not answer in time");
    pollfd fds[2] = {{fd, events, 0}, {io.stop_fd, POLLIN, 0}};
    // Without a stop fd only the socket is polled and fds[1] is never looked at.
    int n = ::poll(fds, io.stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(files::os_error(errno));
    // The stop is checked first, so it wins even when the socket is ready in the same poll.
    if (io.stop_fd >= 0 && (fds[1].revents & POLLIN)) return fail("stopped");
    // Any revents, POLLERR or POLLHUP included, counts as ready; the next send or recv then
    // reports the actual error. A poll timeout loops and fails at the top.
    if (fds[0].revents) return {};
  }
}

Result<void> write_all(int fd, std::string_view bytes, const DiscordIo& io) {
  // One deadline covers the whole message, so a client taking a few bytes at a time cannot stretch
  // it past io.timeout.
  Clock::time_point deadline = Clock::now() + io.timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TRY_VOID(wait_ready(fd, POLLOUT, io, deadline));
    } else if (n < 0 && errno != EINTR) {
      return fail(files::os_error(errno));
    }
  }
  return {};
}

// The deadline comes from the caller so that the header and the payload share it.
Result<void> read_exact(int fd, char* out, std::size_t size, const DiscordIo& io, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail("the Discord client closed the connection");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY_VOID(wait_ready(fd, POLLIN, io, deadline));
    } else if (errno != EINTR) {
      return fail(files::os_error(errno));
    }
  }
  return {};
}

}  // namespace

Result<Json> discord_read_frame(int fd, const DiscordIo& io) {
  // A whole frame, header and payload, must arrive within io.timeout.
  Clock::time_point deadline = Clock::now() + io.timeout;
  unsigned char header[8];
  TRY_VOID(read_exact(fd, reinterpret_cast<char*>(header), sizeof header, io, deadline));
  // Bytes 0 to 3 hold the opcode, which is ignored; bytes 4 to 7 hold the payload length.
  std::uint32_t length = get_u32le(header + 4);
  // Checked before the payload buffer is allocated, so a bad header cannot make a large
  // allocation.
  if (length > kMaxDiscordFrameBytes) return fail(fmt::format("a frame of {} bytes is too long", length));
  std::string payload(length, '\0');
  TRY_VOID(read_exact(fd, payload.data(), payload.size(), io, deadline));
  return json::parse_text(payload);
}

Result<DiscordConnection> discord_connect(const fs::path& folder, int index, std::string_view client_id,
                                          const DiscordIo& io) {
  // An empty folder would otherwise turn the path into a relative one.
  if (folder.empty()) return fail("there is no runtime folder");
  std::string path = (folder / fmt::format("discord-ipc-{}", index)).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Requiring strictly less keeps a terminating zero, because addr was zero-filled.
  if (path.size() >= sizeof addr.sun_path) return fail("the socket path is too long");
  std::memcpy(addr.sun_path, path.data(), path.size());

  DiscordConnection connection;
  connection.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!connection.socket) return fail(files::os_error(errno));
  // Non-blocking: a client whose queue of new connections is full refuses at once instead of holding us.
  if (::connect(connection.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(files::os_error(errno));
  }
  TRY_VOID(write_all(connection.socket.get(), encode_discord_frame(kOpHandshake, discord_handshake(client_id)), io));
  // The handshake reply's content is not looked at; a frame that parses as JSON is enough.
  TRY_VOID(discord_read_frame(connection.socket.get(), io));
  return connection;
}

Result<void> discord_send_activity(DiscordConnection& connection, const Json& activity, std::uint32_t pid,
                                   const DiscordIo& io) {
  // Raised before sending, so the first message on a connection carries nonce "1".
  connection.nonce += 1;
  std::string message = discord_set_activity(activity, pid, connection.nonce);
  TRY_VOID(write_all(connection.socket.get(), encode_discord_frame(kOpFrame, message), io));
  Json reply = TRY(discord_read_frame(connection.socket.get(), io));
  // Only I/O or parse failures fail; a reply that is not an object, or has any other "evt", passes
  // silently.
  if (reply.is_object()) {
    auto evt = reply.find("evt");
    if (evt != reply.end() && evt->is_string() && evt->get<std::string>() == "ERROR") {
      auto data = reply.find("data");
      log_fmt("[discord] activity refused: {}", json::dump_compact(data != reply.end() ? *data : Json(nullptr)));
    }
  }
  return {};
}

// ---- The presence ----

void DiscordPresence::cycle(const std::optional<PresenceGame>& shown, Clock::time_point now) {
  if (!shown) {
    // The clear is sent only if something was shown. Its result is ignored because the connection
    // is dropped either way.
    if (connection_ && last_sent_) (void)discord_send_activity(*connection_, Json(nullptr), config_.pid, config_.io);
    connection_.reset();
    last_sent_.reset();
    return;
  }
  Json activity = discord_activity(*shown, config_.site_url);
  std::string text = json::dump_compact(activity);
  if (connection_) {
    // The compact text is compared with the last one sent, so an unchanged activity is not resent
    // every cycle.
    if (text != last_sent_) send_or_drop(text, activity);
    return;
  }
  // With a 30 s retry period and 15 s cycles, a missing client is tried at most every other cycle.
  if (last_attempt_ && now - *last_attempt_ < config_.retry_period) return;
  // Set before connecting, so a failed attempt counts against the period too.
  last_attempt_ = now;
  connect_first_socket();
  if (connection_) send_or_drop(text, activity);
}

void DiscordPresence::send_or_drop(const std::string& text, const Json& activity) {
  if (discord_send_activity(*connection_, activity, config_.pid, config_.io)) {
    last_sent_ = text;
  } else {
    // After a failed send the next cycle may reconnect at once if the last attempt is older than
    // the retry period.
    connection_.reset();
    last_sent_.reset();
  }
}

void DiscordPresence::connect_first_socket() {
  // Sockets 0 to 9 are tried in order; the first successful handshake is kept.
  for (int i = 0; i < kDiscordSocketCount; ++i) {
    if (auto connection = discord_connect(config_.socket_folder, i, config_.client_id, config_.io)) {
      connection_ = std::move(*connection);
      return;
    }
  }
}

void DiscordPresence::disconnect() {
  connection_.reset();
  last_sent_.reset();
}

// ---- In the app ----

std::optional<PresenceGame> presence_to_show(App app) {
  bool wanted = app.state.settings.with_locked([](Settings& s) { return s.discord_activity; });
  bool recording = app.state.recorder.with_locked([](RecorderPtr& r) { return r != nullptr; });
  // Asked every cycle, also when nothing is shown: the time a game became current is kept by this question.
  auto game = current_game_since();
  if (!wanted || !recording || !game) return std::nullopt;
  return PresenceGame{game->name, game->since};
}

PresenceConfig app_presence_config() {
  PresenceConfig config;
  config.socket_folder = folders::runtime().value_or(fs::path());
  config.client_id = std::string(build::kDiscordClientId);
  config.site_url = std::string(build::kServiceUrl);
  while (config.site_url.ends_with('/')) config.site_url.pop_back();
  config.pid = static_cast<std::uint32_t>(::getpid());
  return config;
}

namespace {

// stop_read and stop_write form the stop pipe; ended is written under mutex and lets stop wait for
// the thread with a bound.
struct PresenceThread {
  UniqueFd stop_read, stop_write;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::thread thread;
};

// Serializes start and stop, so only one thread exists and a stop never meets a half-built one.
std::mutex g_presence_mutex;
// Never destroyed at exit: the thread may still be running then.
PresenceThread* g_presence = nullptr;

// True when the stop was asked for within `period`.
bool wait_for_stop(int stop_fd, std::chrono::milliseconds period) {
  pollfd fd{stop_fd, POLLIN, 0};
  Clock::time_point until = Clock::now() + period;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // Clamped at 0 because a negative timeout would make poll wait forever.
    int n = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    // A timeout or a poll error both mean no stop, so the loop runs another cycle.
    if (n == 0 || errno != EINTR) return false;
  }
}

void presence_loop(PresenceThread& self, PresenceLoopConfig config) {
  // From here every wait on the client also ends when the stop pipe turns readable.
  config.presence.io.stop_fd = self.stop_read.get();
  DiscordPresence presence(config.presence);
  // A do-while, so the first cycle runs at once instead of after the first period.
  do {
    presence.cycle(config.what_to_show(), Clock::now());
  } while (!wait_for_stop(self.stop_read.get(), config.cycle));
  presence.disconnect();
  // Set under the mutex after disconnect, so stop_discord_presence cannot see ended before the
  // socket is closed.
  std::lock_guard guard(self.mutex);
  self.ended = true;
  self.ended_signal.notify_all();
}

}  // namespace

void start_discord_presence_loop(PresenceLoopConfig config) {
  std::lock_guard guard(g_presence_mutex);
  if (g_presence) return;
  int fds[2];
  // Nothing ever reads this pipe, so one byte keeps it readable for good. Non-blocking keeps the
  // stop's write from blocking.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_fmt("[discord] couldn't start: {}", files::os_error(errno));
    return;
  }
  auto self = std::make_unique<PresenceThread>();
  self->stop_read.reset(fds[0]);
  self->stop_write.reset(fds[1]);
  // The thread holds a raw pointer; the object stays alive because it is deleted only after the
  // thread has been joined.
  self->thread = std::thread([raw = self.get(), config = std::move(config)] { presence_loop(*raw, config); });
  g_presence = self.release();
}

void start_discord_presence_loop(App app) {
  start_discord_presence_loop(PresenceLoopConfig{app_presence_config(), kPresenceCycle, [app] {
                                                   return presence_to_show(app);
                                                 }});
}

void stop_discord_presence(std::chrono::milliseconds bound) {
  std::lock_guard guard(g_presence_mutex);
  if (!g_presence) return;
  PresenceThread& self = *g_presence;
  (void)!::write(self.stop_write.get(), "x", 1);
  bool ended;
  {
    std::unique_lock lock(self.mutex);
    // Returns true only if the thread reported ended within `bound`.
    ended = self.ended_signal.wait_for(lock, bound, [&] { return self.ended; });
  }
  if (ended) {
    self.thread.join();
    delete g_presence;
  } else {
    // Still inside a step that is not a wait on the client (a lock another thread holds): it ends with the
    // process, and what it uses stays valid until then.
    self.thread.detach();
  }
  // Cleared on both paths, so a later start creates a new thread.
  g_presence = nullptr;
}

}  // namespace zembra
