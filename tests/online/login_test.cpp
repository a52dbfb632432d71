// Logging in through the browser against the contract service, with a script standing in for the browser:
// it follows the service's redirect back to the app's loopback listener, as a browser does.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "core/login_token.h"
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

// The browser: follows the login address (and the service's redirect) like a browser would.
constexpr const char* kBrowser = "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";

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
  put_on_path("xdg-open", kBrowser);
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

  Json login = service.requests("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(std::regex_match(login[0]["query"].get<std::string>(),
                               std::regex("provider=discord&port=[0-9]+&nonce=[0-9a-f]{48}")))
      << login[0]["query"];
  Json exchange = service.requests("/api/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(exchange[0]["headers"].contains("authorization"));

  std::string lines = log.take();
  EXPECT_NE(lines.find("[account] logged in"), std::string::npos);
  EXPECT_EQ(lines.find(*token), std::string::npos);
}

TEST_F(Login, an_idle_connection_a_stray_request_and_a_wrong_nonce_do_not_end_the_wait) {
  // An idle connection (a browser's speculative one, or any program) held open for 7 s, then the icon, a
  // callback for another window, a first line without end, and at last the real one.
  put_on_path("xdg-open", "#!/bin/bash\n"
                          "port=$(printf '%s' \"$1\" | sed -E 's/.*[?&]port=([0-9]+).*/\\1/')\n"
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
  EXPECT_EQ(statuses[2], "HTTP/1.1 404 OK");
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
  EXPECT_EQ(service.requests("/api/auth/exchange")[0]["body"], R"({"code":"a%20b"})");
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
                                std::regex("&link=link-[0-9a-f]+$")));
}

TEST_F(Login, no_callback_in_time_ends_the_login) {
  put_on_path("xdg-open", "#!/bin/sh\nexit 0\n");
  LoginTiming quick;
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
  EXPECT_TRUE(std::regex_search(*address, std::regex("/api/auth/login\\?provider=discord&port=[0-9]+&nonce=[0-9a-f]{48}$")))
      << *address;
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

TEST(LoginParts, the_page_answers_with_ok_whatever_the_status) {
  std::string page = login_page(400, "Hi & <b>");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(body.starts_with("<!doctype html><meta charset=utf-8><title>Zembra!</title><body style=\"margin:0;"));
  EXPECT_TRUE(body.ends_with("sans-serif\"><p>Hi & <b></p>"));
}

}  // namespace
}  // namespace zembra::testing
