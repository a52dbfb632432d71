// Logging in through the browser against the contract service, with a script standing in for the browser:
// it follows the service's redirect back to the app's loopback listener, as a browser does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/login_token.h"
#include "fakes/connection_flood.h"
#include "fakes/log_watch.h"
#include "online/login.h"
#include "online/pending_login.h"
#include "online/stats_upload.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

Json parse(std::string_view text) { return *json::parse_text(text); }

// The browser: follows the start address it is given (and the redirects after it) like a browser would.
constexpr const char* kBrowser = "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
// A browser script's line that reads the listener's port from the start address "$1".
constexpr const char* kPortOfStart = "port=$(printf '%s' \"$1\" | sed -E 's#^http://127\\.0\\.0\\.1:([0-9]+)/.*#\\1#')\n";
// The start address the browser is given: the listener's port and a one-time id, and nothing else.
const std::regex kStartAddress("http://127\\.0\\.0\\.1:[0-9]+/start/[0-9a-f]{48}");

class Login : public OnlineTest {
 protected:
  // The statuses the scripted browser saw, one per line.
  std::vector<std::string> seen() {
    std::vector<std::string> lines;
    std::ifstream in(fixture.dir / "seen");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Login, a_full_login_stores_the_token_privately_and_replies_the_account) {
  put_on_path("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" >" + (fixture.dir / "opened").string() +
                              "\nexec curl -s -L -o /dev/null \"$1\"\n");
  LogWatch log;
  auto me = account_login(app, std::nullopt, false);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["name"], "Ace");
  EXPECT_EQ(me->begin().key(), "id");

  auto token = fixture.state.token.copy();
  ASSERT_TRUE(token);
  EXPECT_EQ(read_login_token(fixture.state.data_dir), token);
  struct stat file{}, folder{};
  ASSERT_EQ(::stat((fixture.state.data_dir / "account.bin").c_str(), &file), 0);
  ASSERT_EQ(::stat(fixture.state.data_dir.c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(account_changed_events(), 1);

  // The browser's command line, which any local user can read, holds only the start address.
  std::ifstream opened(fixture.dir / "opened");
  const std::string start((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_TRUE(std::regex_match(start, kStartAddress)) << start;
  Json login = service.requests("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  std::smatch challenge;
  const std::string query = login[0]["query"];
  EXPECT_TRUE(std::regex_match(query, challenge,
                               std::regex("provider=discord&port=[0-9]+&nonce=[0-9a-f]{48}"
                                          "&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256")))
      << query;
  Json exchange = service.requests("/api/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(exchange[0]["headers"].contains("authorization"));
  // The verifier that only this login job knew, whose challenge the login address carried.
  const std::string verifier = exchange[0]["json"]["code_verifier"];
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{43}"))) << verifier;
  EXPECT_EQ(pkce_challenge(verifier), challenge[1].str());

  std::string lines = log.take();
  EXPECT_NE(lines.find("[account] logged in"), std::string::npos);
  EXPECT_EQ(lines.find(*token), std::string::npos);
}

TEST_F(Login, an_idle_connection_a_stray_request_and_a_wrong_nonce_do_not_end_the_wait) {
  // An idle connection (a browser's speculative one, or any program) held open for 7 s, then the icon, a
  // callback for another window, a first line without end, and at last the real one.
  put_on_path("xdg-open", std::string("#!/bin/bash\n") + kPortOfStart +
                          "seen=" + (fixture.dir / "seen").string() + "\n"
                          "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                          "sleep 7\n"
                          "curl -s -o /dev/null -w '%{http_code}\\n' http://127.0.0.1:$port/favicon.ico >>$seen\n"
                          "curl -s -o /dev/null -w '%{http_code}\\n' -X POST "
                          "\"http://127.0.0.1:$port/done?code=x&nonce=0123\" >>$seen\n"
                          "exec 4<>/dev/tcp/127.0.0.1/$port\n"
                          "head -c 9000 /dev/zero | tr '\\0' a >&4\n"
                          "head -n 1 <&4 | tr -d '\\r' >>$seen\n"
                          "exec 4<&-\n"
                          "curl -s -L -w '%{http_code}\\n' \"$1\" >>$seen\n"
                          "exec 3<&-\n");
  auto started = std::chrono::steady_clock::now();
  auto me = account_login(app, "google", false);
  ASSERT_TRUE(me) << me.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 7s);
  auto statuses = seen();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], "404");
  EXPECT_EQ(statuses[1], "400");
  EXPECT_EQ(statuses[2], "HTTP/1.1 404 Not Found");
  // The real callback's page, then its status.
  EXPECT_EQ(statuses[3].substr(statuses[3].size() - 3), "200");
  EXPECT_NE(statuses[3].find("You're logged in to Zembra!. You can close this tab."), std::string::npos);
  EXPECT_TRUE(std::regex_search(service.requests("/api/auth/login")[0]["query"].get<std::string>(),
                                std::regex("^provider=google&")));
}

TEST_F(Login, the_code_is_exchanged_exactly_as_received) {
  put_on_path("xdg-open", kBrowser);
  service.control("login", parse(R"({"user":"u1","code":"a%20b"})"));
  ASSERT_TRUE(account_login(app, "Google", false));
  EXPECT_TRUE(std::regex_search(service.requests("/api/auth/login")[0]["query"].get<std::string>(),
                                std::regex("^provider=discord&")));
  const std::string body = service.requests("/api/auth/exchange")[0]["body"];
  EXPECT_TRUE(body.starts_with(R"({"code":"a%20b","code_verifier":")")) << body;
}

TEST_F(Login, an_exchange_without_a_token_fails_after_the_browser_was_told_it_worked) {
  put_on_path("xdg-open", "#!/bin/sh\ncurl -s -L \"$1\" >" + (fixture.dir / "seen").string() + "\n");
  service.script(parse(R"({"path":"/api/auth/exchange","json":{"token":5}})"));
  EXPECT_EQ(account_login(app, std::nullopt, false).error(), "Login failed");
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);
  EXPECT_NE(seen().at(0).find("You're logged in to Zembra!"), std::string::npos);
}

TEST_F(Login, linking_needs_a_login_and_the_services_link_code) {
  put_on_path("xdg-open", kBrowser);
  EXPECT_EQ(account_login(app, "google", true).error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());

  log_in();
  service.script(parse(R"({"path":"/api/auth/link","json":{"nolink":1},"times":1})"));
  EXPECT_EQ(account_login(app, "google", true).error(), "Couldn't start linking");
  EXPECT_TRUE(service.requests("/api/auth/login").empty());

  auto me = account_login(app, "google", true);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["google"], true);
  EXPECT_EQ((*me)["discord"], true);
  EXPECT_TRUE(std::regex_search(service.requests("/api/auth/login")[0]["query"].get<std::string>(),
                                std::regex("^provider=google&.*&link=link-[0-9a-f]+$")));

  // A link code is one value of the login address, whatever it holds.
  service.script(parse(R"({"path":"/api/auth/link","json":{"link":"ab&provider=discord #x"},"times":1})"));
  ASSERT_TRUE(account_login(app, "google", true));
  EXPECT_TRUE(std::regex_search(service.requests("/api/auth/login")[1]["query"].get<std::string>(),
                                std::regex("^provider=google&.*&link=ab%26provider%3Ddiscord%20%23x$")));
}

TEST_F(Login, no_callback_in_time_ends_the_login) {
  put_on_path("xdg-open", "#!/bin/sh\nexit 0\n");
  LoginOptions quick;
  quick.deadline = 1s;
  EXPECT_EQ(account_login(app, std::nullopt, false, quick).error(), "Login timed out. Try again.");
  EXPECT_FALSE(fixture.state.token.copy());
}

TEST_F(Login, a_waiting_login_shows_its_address_and_ends_at_once_when_cancelled) {
  put_on_path("xdg-open", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(pending_login_address());
  auto login = std::async(std::launch::async, [&] { return account_login(app, std::nullopt, false); });
  std::optional<std::string> address;
  for (auto until = std::chrono::steady_clock::now() + 20s; !address && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    address = pending_login_address();
  }
  ASSERT_TRUE(address);
  EXPECT_TRUE(std::regex_match(*address, kStartAddress)) << *address;
  cancel_pending_logins();
  ASSERT_EQ(login.wait_for(20s), std::future_status::ready) << "the login still waits for its browser";
  EXPECT_EQ(login.get().error(), "Login cancelled");
  EXPECT_FALSE(pending_login_address());
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_EQ(account_changed_events(), 0);
}

TEST_F(Login, a_failed_account_fetch_keeps_the_new_login_but_announces_nothing) {
  put_on_path("xdg-open", kBrowser);
  service.script(parse(R"({"path":"/api/me","status":500,"body":""})"));
  EXPECT_EQ(account_login(app, std::nullopt, false).error(), "The Zembra! server didn't answer");
  EXPECT_TRUE(fixture.state.token.copy());
  EXPECT_TRUE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);
}

// Another program on this machine reads the start address from the browser's command line and fetches it
// before the browser does, which gives it the login address (the nonce and this login's challenge): it signs in
// to its own account with them. The browser's fetch, the second, ends the login at once, so the code of the other
// account is never exchanged, and the listener is gone when that code comes.
TEST_F(Login, a_second_fetch_of_the_start_address_ends_the_login_before_any_exchange) {
  service.control("users", Json{{"id", "u2"}, {"name", "Mallory"}});
  service.control("login", parse(R"({"user":"u2"})"));
  const std::string dir = fixture.dir.path().string();
  put_on_path("xdg-open", "#!/bin/bash\n"
                          "login=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                          "curl -s -o /dev/null -w '%{redirect_url}' \"$login\" >" + dir + "/callback\n"
                          "curl -s -w '\\n%{http_code}' \"$1\" >" + dir + "/seen\n"
                          "touch " + dir + "/done\n");
  auto me = account_login(app, std::nullopt, false);
  ASSERT_FALSE(me) << json::dump_compact(*me);
  EXPECT_EQ(me.error(), "This login link was already used. Log in again.");
  for (int i = 0; i < 1200 && !std::filesystem::exists(fixture.dir / "done"); ++i) std::this_thread::sleep_for(50ms);
  auto page = seen();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(page[0].ends_with("<p>This login link was already used. Log in again.</p>")) << page[0];
  EXPECT_EQ(page[1], "400");
  EXPECT_TRUE(service.requests("/api/auth/exchange").empty());
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);
  EXPECT_FALSE(pending_login_address());

  // The other account's code, sent back now, finds nothing listening.
  std::ifstream in(fixture.dir / "callback");
  const std::string callback((std::istreambuf_iterator<char>(in)), {});
  std::smatch port;
  ASSERT_TRUE(std::regex_search(callback, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/done\\?code=")))
      << callback;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(client);
}

// Another user of this computer reads the start address from the browser's command line and fetches it first,
// then, having the nonce of this login anyway, sends a code of its own account to the callback. Neither is
// answered (each connection is closed without an answer: no status), neither ends the login, and the user's own
// browser completes it afterwards. As root the other user
// is real ("nobody", through setpriv); otherwise the lookup of the connection's owner names its port range.
TEST_F(Login, another_users_program_can_neither_take_the_start_address_nor_end_the_login) {
  const bool root = ::geteuid() == 0;
  const std::string other = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
  const std::string seen_file = (fixture.dir / "seen").string();
  put_on_path("xdg-open", std::string("#!/bin/bash\n") + kPortOfStart +
                          "other() { " + other + "curl -q -s --local-port 45100-45199 \"$@\"; }\n"
                          "other -o /dev/null -w '%{http_code}|%{redirect_url}\\n' \"$1\" >>" + seen_file + "\n"
                          "login=$(curl -q -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                          "nonce=$(printf '%s' \"$login\" | sed -E 's/.*[?&]nonce=([0-9a-f]+).*/\\1/')\n"
                          "other -o /dev/null -w '%{http_code}\\n' "
                          "\"http://127.0.0.1:$port/done?code=mallory-code&nonce=$nonce\" >>" + seen_file + "\n"
                          "curl -q -s -L -o /dev/null -w '%{http_code}\\n' \"$login\" >>" + seen_file + "\n");
  LoginOptions options;
  if (!root) {
    options.peer_owner = [](int fd) -> std::optional<std::uint32_t> {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
      if (ntohs(peer.sin_port) >= 45100 && ntohs(peer.sin_port) <= 45199) return 65534;
      return ::geteuid();
    };
  }
  LogWatch log;
  auto me = account_login(app, std::nullopt, false, options);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["name"], "Ace");
  EXPECT_EQ(seen(), (std::vector<std::string>{"000|", "000", "200"}));
  Json exchange = service.requests("/api/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_NE(exchange[0]["json"]["code"], "mallory-code");
  EXPECT_NE(log.take().find("[account] the login listener does not answer user 65534's programs"), std::string::npos);
}

// Another user's program keeps thousands of connection attempts open against the listener, making another as
// soon as one ends, to keep the user's browser out of the listener's queue; the browser still gets through the
// whole login in a few seconds (with a queue of 16 places it was kept out for half a minute and more). The limit
// is generous: it is to hold on a machine with every core busy.
TEST_F(Login, a_flood_of_another_users_connection_attempts_does_not_keep_the_browser_out) {
  const auto address_file = fixture.dir / "address";
  put_on_path("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" >" + address_file.string() + ".part && mv " +
                              address_file.string() + ".part " + address_file.string() + "\n");
  LoginOptions options;
  options.deadline = 120s;
  if (!flood_runs_as_other_user()) options.peer_owner = flood_peer_owner;
  LogWatch log;
  auto login = std::async(std::launch::async,
                          [&] { return wait_for_login("discord", std::nullopt, fixture.state.data_dir, options); });
  struct CancelOnExit {
    ~CancelOnExit() { cancel_pending_logins(); }  // a test that stops early does not wait out the deadline
  } cancel_on_exit;
  for (int i = 0; i < 1200 && !std::filesystem::exists(address_file); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(address_file);
  const std::string address((std::istreambuf_iterator<char>(in)), {});
  std::smatch port;
  ASSERT_TRUE(std::regex_search(address, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/start/"))) << address;

  auto flood = start_flood(ZEMBRA_CONNECTION_FLOOD, static_cast<std::uint16_t>(std::stoi(port[1])), 3000, 60s);
  ASSERT_TRUE(flood) << flood.error();
  auto browser = proc::run({"curl", {"-q", "-s", "-L", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                     address}},
                           60s);
  end_flood(*flood);
  ASSERT_TRUE(browser) << browser.error();
  ASSERT_EQ(browser->out, "200") << "the browser was kept out (curl's exit code " << browser->status.code << ")";
  auto token = login.get();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(read_login_token(fixture.state.data_dir), *token);
  EXPECT_NE(log.take().find("[account] the login listener does not answer user 65534's programs"), std::string::npos);
}

// A link preview asks for the head of the start address: it learns nothing and the start stays unused.
TEST_F(Login, a_head_request_of_the_start_address_is_not_its_fetch) {
  const std::string seen_file = (fixture.dir / "seen").string();
  put_on_path("xdg-open", "#!/bin/sh\n"
                          "curl -q -s -I -w '%{http_code}|%{redirect_url}\\n' \"$1\" >>" + seen_file + "\n"
                          "curl -q -s -L -o /dev/null -w '%{http_code}\\n' \"$1\" >>" + seen_file + "\n");
  auto me = account_login(app, std::nullopt, false);
  ASSERT_TRUE(me) << me.error();
  auto lines = seen();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(0, std::min<std::size_t>(lines[0].size(), 36)), "HTTP/1.1 405 Method Not Allowed\r");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Allow: GET\r"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Location"); }),
            0);
  EXPECT_EQ(lines.back(), "200");
  EXPECT_EQ(lines[lines.size() - 2], "405|");
}

// The exchange reply names a token twice: which one the service meant is unknown, so neither is taken.
TEST_F(Login, an_exchange_reply_with_the_token_twice_logs_nobody_in) {
  put_on_path("xdg-open", kBrowser);
  service.script(Json{{"path", "/api/auth/exchange"}, {"body", R"({"token":"tok-a","token":"tok-b"})"}, {"times", 1}});
  auto me = account_login(app, std::nullopt, false);
  ASSERT_FALSE(me) << json::dump_compact(*me);
  EXPECT_EQ(me.error(), "Login failed");
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);
}

// Idle connections (a browser's speculative ones, or any local program's) are read side by side with the real
// callback: forty of them, each allowed the 5 s read limit, do not hold it off.
TEST_F(Login, many_idle_connections_do_not_hold_the_callback_off) {
  put_on_path("xdg-open", std::string("#!/bin/bash\n") + kPortOfStart +
                          "for i in $(seq 40); do exec {fd}<>/dev/tcp/127.0.0.1/$port; done\n"
                          "curl -s -L -o /dev/null \"$1\"\n");
  LoginOptions timing;
  timing.deadline = 60s;  // forty connections read one after the other would take 200 s
  auto me = account_login(app, std::nullopt, false, timing);
  ASSERT_TRUE(me) << me.error();
  EXPECT_TRUE(fixture.state.token.copy());
}

// The token goes verbatim into a header of every later request: a token with a line break, a blank or a byte
// outside visible ASCII, an empty one or one past 4,096 bytes is no login. Nor is such a token taken from an
// account.bin written before.
TEST_F(Login, a_token_that_is_not_a_plain_word_is_refused) {
  put_on_path("xdg-open", kBrowser);
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"a header added", "tok-1\r\nX-Injected: 1"},
      {"a blank", "tok 1"},
      {"a tab", "tok\t1"},
      {"empty", ""},
      {"past 4,096 bytes", std::string(4097, 'a')},
      {"outside ASCII", "t\xC3\xB6k"},
      {"a control character", std::string("tok\x7f", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script(Json{{"path", "/api/auth/exchange"}, {"json", {{"token", c.token}}}, {"times", 1}});
    auto me = account_login(app, std::nullopt, false);
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), "Login failed");
    EXPECT_FALSE(fixture.state.token.copy());
    EXPECT_FALSE(account_file_exists());
    EXPECT_EQ(account_changed_events(), 0);

    ASSERT_TRUE(save_login_token(fixture.state.data_dir, c.token));
    EXPECT_FALSE(read_login_token(fixture.state.data_dir));
    std::filesystem::remove(fixture.state.data_dir / "account.bin");
  }
}

// While the process has no descriptor to spare, a waiting connection cannot be taken: the listener rests
// instead of spinning on it.
TEST_F(Login, the_listener_rests_while_the_process_is_out_of_descriptors) {
  const auto address_file = fixture.dir / "address";
  put_on_path("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" >" + address_file.string() + ".part && mv " +
                              address_file.string() + ".part " + address_file.string() + "\n");
  LoginOptions timing;
  timing.deadline = 8s;
  Result<std::string> result = fail("not run");
  std::thread job([&] { result = wait_for_login("discord", std::nullopt, fixture.state.data_dir, timing); });
  for (int i = 0; i < 600 && !std::filesystem::exists(address_file); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(address_file);
  std::string address((std::istreambuf_iterator<char>(in)), {});
  std::smatch port;
  ASSERT_TRUE(std::regex_search(address, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/start/"))) << address;

  // Every descriptor is taken; then a connection comes that the listener cannot take.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  struct GiveBack {
    std::vector<int>& taken;
    rlimit limit;
    void now() {
      for (int fd : taken) ::close(fd);
      taken.clear();
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~GiveBack() { now(); }
  } give_back{taken, before};
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(1500ms);  // the span measured
  const double spent = cpu_seconds() - cpu_before;

  give_back.now();
  job.join();
  ::close(client);
  EXPECT_LT(spent, 0.3) << "the listener spun while it could not take the connection";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Login timed out. Try again.");
}

TEST(LoginParts, the_challenge_is_the_s256_digest_of_the_verifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(LoginParts, a_login_token_is_one_to_4096_visible_ascii_characters) {
  struct Case {
    std::string token;
    bool allowed;
  };
  const Case cases[] = {
      {"tok-0123abcdef", true},
      {"!~\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"a b", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"\x7f", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_token_allowed(c.token), c.allowed) << c.token.size();
}

TEST(LoginParts, query_param_takes_the_first_member_raw) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"code=a&nonce=b", "code", "a"},
      {"code=a&nonce=b", "nonce", "b"},
      {"code=a%20b&code=c", "code", "a%20b"},
      {"xcode=1&code=2", "code", "2"},
      {"code=", "code", ""},
      {"code", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"nonce=b&", "code", std::nullopt},
      {"code=a=b", "code", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query << " " << c.name;
}

TEST(LoginParts, the_page_carries_its_statuss_own_reason_phrase) {
  for (auto [status, line] : {std::pair{200, "HTTP/1.1 200 OK\r\n"}, std::pair{400, "HTTP/1.1 400 Bad Request\r\n"},
                              std::pair{404, "HTTP/1.1 404 Not Found\r\n"}}) {
    EXPECT_TRUE(login_page(status, "x").starts_with(line)) << status;
  }
  std::string page = login_page(400, "Hi & <b>");
  EXPECT_TRUE(
      page.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(body.starts_with("<!doctype html><meta charset=utf-8><title>Zembra!</title><body style=\"margin:0;"));
  EXPECT_TRUE(body.ends_with("sans-serif\"><p>Hi & <b></p>"));
}

}  // namespace
}  // namespace zembra::testing
