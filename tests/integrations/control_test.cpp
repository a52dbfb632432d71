/*
 * Tests the local control endpoint: an HTTP server on the loopback interface that answers requests
 * carrying a token header, and its publication as control.json in the data folder.
 * answer_control_request turns a request head into a status and JSON body, refusing any Origin
 * header first, then a wrong or missing token, then routing on the exact method and path;
 * format_control_reply turns that into the bytes sent. ControlServer is checked over real sockets
 * for heads sent in pieces or too large, idle and stalled connections, a slow action, and stop.
 * The last tests run the endpoint in the app fixture, where toggles go through the settings
 * callback.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/spawn.h"
#include "core/settings_file.h"
#include "fakes/app_fixture.h"
#include "integrations/control.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc::UniqueFd;

// 48 lowercase hex characters, the form make_control_token produces.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Actions that answer at once and count what was asked of them.
struct FakeActions {
  // Atomic so counts can be read on the test thread while the server calls the actions.
  std::atomic<int> saves{0}, squad_saves{0}, snips{0}, screenshots{0};
  std::atomic<bool> mic{false};
  // Tests replace these before a request to get failure replies.
  Result<std::string> save_result = std::string("Apex 2026-01-01 10-00-00");
  Result<void> screenshot_result = {};

  ControlActions actions() {
    ControlActions a;
    // Only mic changes; the other state fields stay fixed.
    a.state = [this] { return ControlState{"Jeu vidéo", mic, false, true, true}; };
    a.save = [this](bool squad) {
      (squad ? squad_saves : saves)++;
      return save_result;
    };
    a.snip = [this]() -> Result<void> {
      snips++;
      return {};
    };
    a.screenshot = [this] {
      screenshots++;
      return screenshot_result;
    };
    // Every switch flips the same flag, so toggling sound then mic answers on and then off.
    a.toggle = [this](ControlSwitch) -> Result<bool> { return mic = !mic; };
    return a;
  }
};

// Each header passed in must end with its own CRLF; the blank line closing the head is added here.
std::string head(std::string_view request_line, std::string_view headers = "") {
  return fmt::format("{}\r\n{}\r\n", request_line, headers);
}

std::string with_token(std::string_view request_line) {
  return head(request_line, fmt::format("X-Zembra-Token: {}\r\n", kToken));
}

// Header names match in any case and values are trimmed of spaces and tabs; a missing HTTP version
// is accepted. The token is compared exactly, so upper case or one character short gives 401, and
// an Origin header, even empty, gives 403 before the token is looked at. Either of two token
// headers may match. Method and path must match exactly, so a query, a trailing slash, a lowercase
// method or the wrong method gives 404, while an unknown path without a token still gives 401.
TEST(ControlRequests, checks_the_origin_then_the_token_then_routes_exactly) {
  struct Case {
    std::string head;
    std::uint16_t status;
    std::string body;
  };
  const std::string state = R"({"game":"Jeu vidéo","mic":false,"paused":false,"recording":true,"sound":true})";
  const std::string wrong = R"({"error":"Wrong token"})";
  const std::string web = R"({"error":"Not from a web page"})";
  const std::string missing = R"({"error":"Not found"})";
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {with_token("GET /state HTTP/1.1"), 200, state},
      {head("GET /state HTTP/1.1", "x-ZEMBRA-token:   " + kToken + " \t\r\n"), 200, state},
      {head("GET /state", "Host: x\r\nX-Zembra-Token:" + kToken + "\r\n"), 200, state},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: " + upper + "\r\n"), 401, wrong},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: " + kToken.substr(1) + "\r\n"), 401, wrong},
      {head("GET /state HTTP/1.1"), 401, wrong},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: nope\r\nOrigin: https://evil.example\r\n"), 403, web},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: " + kToken + "\r\norigin:\r\n"), 403, web},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: " + kToken + "\r\nX-Zembra-Token: nope\r\n"), 200, state},
      {head("GET /state HTTP/1.1", "X-Zembra-Token: nope\r\nX-Zembra-Token: " + kToken + "\r\n"), 200, state},
      {with_token("GET /state?x HTTP/1.1"), 404, missing},
      {with_token("GET /state/ HTTP/1.1"), 404, missing},
      {with_token("get /state HTTP/1.1"), 404, missing},
      {with_token("POST /state HTTP/1.1"), 404, missing},
      {with_token("GET /save HTTP/1.1"), 404, missing},
      {head("GET /nowhere HTTP/1.1"), 401, wrong},
      {with_token("POST /snip HTTP/1.1"), 200, R"({"ok":true})"},
      {with_token("POST /toggle/mic HTTP/1.1"), 200, R"({"ok":true,"on":true})"},
      // A header line among body bytes that came with the head counts.
      {with_token("POST /save HTTP/1.1") + "Origin: x", 403, web},
  };
  for (const Case& c : cases) {
    // A fresh fake per case so the mic flag always starts off.
    FakeActions fake;
    ControlReply reply = answer_control_request(c.head, kToken, fake.actions());
    EXPECT_EQ(reply.status, c.status) << c.head;
    EXPECT_EQ(json::dump_compact(reply.body), c.body) << c.head;
  }
}

// One fake serves every request here, so counts and the mic flag carry over between calls.
TEST(ControlRequests, actions_reply_with_their_outcome) {
  FakeActions fake;
  ControlActions actions = fake.actions();
  auto answer = [&](std::string_view line) {
    ControlReply r = answer_control_request(with_token(line), kToken, actions);
    return std::pair(r.status, json::dump_compact(r.body));
  };
  using Outcome = std::pair<std::uint16_t, std::string>;
  EXPECT_EQ(answer("POST /save HTTP/1.1"), (Outcome{200, R"({"name":"Apex 2026-01-01 10-00-00","ok":true})"}));
  EXPECT_EQ(answer("POST /squad HTTP/1.1").first, 200);
  EXPECT_EQ(fake.saves, 1);
  EXPECT_EQ(fake.squad_saves, 1);
  EXPECT_EQ(answer("POST /toggle/sound HTTP/1.1").second, R"({"ok":true,"on":true})");
  EXPECT_EQ(answer("POST /toggle/mic HTTP/1.1").second, R"({"ok":true,"on":false})");
  EXPECT_EQ(answer("POST /screenshot HTTP/1.1").second, R"({"ok":true})");

  // A failed action becomes a 500 whose error text is the failure message unchanged.
  fake.save_result = fail("Instant replay is off. Turn it on first.");
  fake.screenshot_result = fail("ffmpeg exited with status 1");
  EXPECT_EQ(answer("POST /save HTTP/1.1"), (Outcome{500, R"({"error":"Instant replay is off. Turn it on first."})"}));
  EXPECT_EQ(answer("POST /screenshot HTTP/1.1"), (Outcome{500, R"({"error":"ffmpeg exited with status 1"})"}));
}

TEST(ControlRequests, replies_state_their_length_in_bytes_and_close) {
  ControlReply state{200, control_state_body({"Jeu vidéo ✓", true, true, false, false})};
  std::string body = R"({"game":"Jeu vidéo ✓","mic":true,"paused":true,"recording":false,"sound":false})";
  EXPECT_EQ(format_control_reply(state),
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        body.size(), body));
  // The length counts bytes: the body is 82 bytes long but holds 79 characters ("é" takes two, "✓" three).
  ASSERT_EQ(body.size(), 82u);
  EXPECT_NE(format_control_reply(state).find("\r\nContent-Length: 82\r\n"), std::string::npos);
  for (auto [status, line] : {std::pair<std::uint16_t, std::string>{401, "HTTP/1.1 401 Unauthorized\r\n"},
                              {403, "HTTP/1.1 403 Forbidden\r\n"}, {404, "HTTP/1.1 404 Not Found\r\n"},
                              {500, "HTTP/1.1 500 Error\r\n"}}) {
    // 500 uses the reason phrase "Error".
    EXPECT_TRUE(format_control_reply({status, control_error_body("x")}).starts_with(line)) << status;
  }
  // An empty state gives a null game and all flags false.
  EXPECT_EQ(json::dump_compact(control_state_body({})),
            R"({"game":null,"mic":false,"paused":false,"recording":false,"sound":false})");
}

TEST(ControlInfo, is_compact_in_member_order_with_a_fresh_token) {
  // Keys come out in member order with no spaces.
  EXPECT_EQ(serialize_control_info({12, 34567, kToken, "0.9.2"}),
            R"({"pid":12,"port":34567,"token":")" + kToken + R"(","version":"0.9.2"})");
  std::string a = make_control_token(), b = make_control_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokens_equal(a, a));
  EXPECT_FALSE(tokens_equal(a, b));
  // Tokens of different lengths are never equal, even when one is a prefix of the other.
  EXPECT_FALSE(tokens_equal(a, a + "0"));
}

// ---- Over the network ----

UniqueFd connect_to(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of any child process started during the tests.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty handle on failure lets tests check whether the port still accepts connections.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may write only part of the buffer, so the rest is sent in the next loop; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes; none when it has not closed within `timeout`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed each pass and rounded up, so a remainder under a millisecond still waits 1 ms
    // instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error means the server did not close in time.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close, which ends the reply; an error also ends it.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string request(std::uint16_t port, std::string_view text) {
  UniqueFd fd = connect_to(port);
  send_text(fd.get(), text);
  // A hang shows up as a readable mismatch instead of an empty string.
  return read_until_closed(fd.get()).value_or("(no close)");
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Served {
  FakeActions fake;
  std::unique_ptr<ControlServer> server;
  // Starts a server answering with this fake's actions under the given limits.
  explicit Served(ControlLimits limits = {}) {
    auto started = ControlServer::listen(fake.actions(), kToken, limits);
    EXPECT_TRUE(started) << started.error();
    server = std::move(*started);
  }
};

TEST(ControlServer, serves_a_head_that_arrives_a_byte_at_a_time_and_keeps_no_body) {
  Served s;
  ASSERT_NE(s.server->port(), 0);
  UniqueFd fd = connect_to(s.server->port());
  // One byte every millisecond: the server must gather pieces until the blank line ends the head.
  for (char c : with_token("GET /state HTTP/1.1")) {
    send_text(fd.get(), std::string(1, c));
    std::this_thread::sleep_for(1ms);
  }
  auto reply = read_until_closed(fd.get());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_TRUE(reply->ends_with(R"("sound":true})")) << *reply;

  // A body sent with the head is left unread, and the reply still arrives whole.
  std::string reply2 = request(s.server->port(), with_token("POST /save HTTP/1.1") + std::string(50000, 'b'));
  EXPECT_TRUE(reply2.ends_with(R"({"name":"Apex 2026-01-01 10-00-00","ok":true})")) << reply2.substr(0, 200);
}

TEST(ControlServer, drops_a_head_that_grows_past_the_limit_without_a_reply) {
  Served s;
  UniqueFd fd = connect_to(s.server->port());
  // A header line of 20000 bytes with no end passes the head limit; the server closes with an
  // empty reply.
  send_text(fd.get(), "GET /state HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a'));
  auto reply = read_until_closed(fd.get());
  ASSERT_TRUE(reply) << "the connection stays open";
  EXPECT_EQ(*reply, "");
  // Just under the limit it is served.
  std::string pad(16384 - 64 - kToken.size(), 'a');
  std::string big = head("GET /state HTTP/1.1", "X-Pad: " + pad + "\r\nX-Zembra-Token: " + kToken + "\r\n");
  ASSERT_LE(big.size(), 16384u + 1024u);
  EXPECT_TRUE(request(s.server->port(), big).starts_with("HTTP/1.1 200 OK")) << big.size();
}

TEST(ControlServer, idle_connections_cost_no_thread_and_never_keep_a_request_waiting) {
  // 300 idle connections against 64 allowed to wait: no thread per connection, a real request
  // answered well inside the 5 s read time-out, and at least 300 − 64 = 236 idle ones closed.
  Served s({.read_timeout = 5000ms, .max_waiting = 64});
  const std::size_t threads_before = thread_count();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_to(s.server->port()));
  // Gives the server time to accept the connections before threads are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(thread_count(), threads_before);

  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(request(s.server->port(), with_token("GET /state HTTP/1.1")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);

  // Beyond the 64 that may wait, the oldest were let go.
  int closed = 0;
  for (const auto& fd : idle) {
    // A connection the server has closed reads its end at once; one still open times out after 1
    // ms.
    if (read_until_closed(fd.get(), 1ms)) ++closed;
  }
  EXPECT_GE(closed, 300 - 64);
}

// After half a head the server waits 300 ms, then closes without a reply; 5 s is only the test's
// bound.
TEST(ControlServer, a_connection_that_stops_sending_is_closed_after_the_read_time_out) {
  Served s({.read_timeout = 300ms});
  UniqueFd fd = connect_to(s.server->port());
  send_text(fd.get(), "GET /state HTTP/1.1\r\n");
  auto reply = read_until_closed(fd.get(), 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");
}

TEST(ControlServer, a_slow_save_does_not_hold_up_the_state) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served s;
  // The Served server supplies only the other actions; a second server on its own port uses the
  // blocking save.
  ControlActions actions = s.fake.actions();
  actions.save = [released](bool) -> Result<std::string> {
    released.wait();
    return std::string("late");
  };
  auto slow = ControlServer::listen(actions, kToken);
  ASSERT_TRUE(slow);
  // The save request blocks until release, and the state request must be answered meanwhile.
  auto saving = std::async(std::launch::async,
                           [&] { return request((*slow)->port(), with_token("POST /save HTTP/1.1")); });
  EXPECT_TRUE(request((*slow)->port(), with_token("GET /state HTTP/1.1")).starts_with("HTTP/1.1 200 OK"));
  release.set_value();
  // Once released, the held save reply still reaches its client.
  EXPECT_TRUE(saving.get().ends_with(R"({"name":"late","ok":true})"));
}

TEST(ControlServer, stop_closes_the_door_at_once) {
  Served s;
  std::uint16_t port = s.server->port();
  UniqueFd waiting = connect_to(port);
  auto asked = std::chrono::steady_clock::now();
  // stop must return within a second, close the connection already waiting and refuse new ones.
  s.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(read_until_closed(waiting.get(), 1s));
  EXPECT_FALSE(connect_to(port));
}

// ---- In the app ----

TEST(ControlEndpoint, publishes_a_private_control_json_and_answers_for_the_app) {
  testing::AppFixture f;
  fs::create_directories(f.state.data_dir);
  int applied = 0;
  // Copies the settings, applies the change, saves them to the data folder and only then stores
  // them; a failed save returns its error first.
  ApplySettingsChange apply = [&](App app, const std::function<void(Settings&)>& change) -> Result<Settings> {
    ++applied;
    Settings s = app.state.settings.copy();
    change(s);
    TRY_VOID(save_settings(app.state.data_dir, s));
    app.state.settings.set(s);
    return s;
  };
  start_control_endpoint(f.app, f.state.data_dir, apply);
  fs::path file = f.state.data_dir / "control.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file that holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = json::parse_text(*files::read_file(file));
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  // Keys are checked in file order, not just as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token", "version"}));
  EXPECT_EQ((*info)["pid"], ::getpid());
  auto port = (*info)["port"].get<std::uint16_t>();
  std::string token = (*info)["token"].get<std::string>();
  auto ask = [&](std::string_view line) {
    return request(port, head(line, "X-Zembra-Token: " + token + "\r\n"));
  };

  // In the app fixture there is no game and no recording, and sound starts on.
  EXPECT_TRUE(ask("GET /state HTTP/1.1").ends_with(
      R"({"game":null,"mic":false,"paused":false,"recording":false,"sound":true})"));
  EXPECT_TRUE(ask("POST /toggle/mic HTTP/1.1").ends_with(R"({"ok":true,"on":true})"));
  EXPECT_TRUE(ask("POST /toggle/mic HTTP/1.1").ends_with(R"({"ok":true,"on":false})"));
  EXPECT_TRUE(ask("POST /toggle/sound HTTP/1.1").ends_with(R"({"ok":true,"on":false})"));
  EXPECT_TRUE(ask("GET /state HTTP/1.1").ends_with(R"("mic":false,"paused":false,"recording":false,"sound":false})"));
  // Three toggles made three applies; the state requests made none.
  EXPECT_EQ(applied, 3);
  std::size_t changes = 0;
  // Each applied change sent one settings-changed event to the desktop.
  for (const auto& e : f.desktop.events()) changes += e.name == "settings-changed";
  EXPECT_EQ(changes, 3u);

  // After stopping, the published port refuses connections.
  stop_control_endpoint();
  EXPECT_FALSE(connect_to(port));
}

TEST(ControlEndpoint, does_not_listen_when_control_json_cannot_be_written) {
  testing::AppFixture f;
  // A plain file where the data folder should be makes control.json impossible to create.
  fs::create_directories(f.state.data_dir.parent_path());
  std::ofstream(f.state.data_dir) << "a file where the folder should be";
  start_control_endpoint(f.app, f.state.data_dir, {});
  EXPECT_FALSE(fs::exists(f.state.data_dir / "control.json"));
}

}  // namespace
}  // namespace zembra
