// The request conventions against the contract service: replies to values and texts, an expired login, what
// goes over the wire, and where the login token may go.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "fakes/pace_scale.h"
#include "online/account.h"
#include "online/admin.h"
#include "online/api.h"
#include "online/http_client.h"
#include "online/pass_through.h"
#include "online/share.h"
#include "online/social.h"
#include "online/squad.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;

Json parse(std::string_view text) { return *json::parse_text(text); }

class Api : public OnlineTest {};

// Each case scripts one answer to GET /api/x and runs it through the pass-through. A 2xx body that
// is empty or not JSON becomes null, but one cut short fails. A repeated key at any depth fails
// with the key's name, while the same key in separate objects is fine.
TEST_F(Api, replies_become_values_or_the_texts_of_the_conventions) {
  struct Case {
    const char* name;
    const char* script;  // the answer to GET /api/x
    const char* value;   // expected value, or nullptr when the call fails
    const char* error;
  };
  const Case cases[] = {
      {"200 empty", R"({"status":200,"body":""})", "null", nullptr},
      {"200 not JSON", R"({"status":200,"body":"<html>hi</html>"})", "null", nullptr},
      {"200 cut short", R"({"status":200,"json":{"a":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"half":true})", nullptr,
       "The Zembra! server didn't answer"},
      {"200 array", R"({"status":200,"body":"[1,2]"})", "[1,2]", nullptr},
      {"201 number", R"({"status":201,"body":"5"})", "5", nullptr},
      {"200 keys twice", R"({"status":200,"body":"{\"b\":1,\"a\":2,\"b\":3}"})", nullptr, "duplicate field `b`"},
      {"200 keys twice deep down", R"({"status":200,"body":"[{},{\"x\":{\"k\":1,\"k\":1}}]"})", nullptr,
       "duplicate field `k`"},
      {"200 a key in two objects", R"({"status":200,"body":"[{\"k\":1},{\"k\":{\"k\":2}}]"})",
       R"([{"k":1},{"k":{"k":2}}])", nullptr},
      {"404 with a text", R"({"status":404,"json":{"error":"nope"}})", nullptr, "nope"},
      {"500 with a number", R"({"status":500,"json":{"error":5}})", nullptr, "The Zembra! server didn't answer"},
      {"502 not JSON", R"({"status":502,"body":"Bad Gateway"})", nullptr, "The Zembra! server didn't answer"},
      {"302 elsewhere", R"({"status":302,"body":"","headers":{"Location":"http://127.0.0.1:1/api/x"}})", nullptr,
       "The Zembra! server didn't answer"},
  };
  log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = parse(c.script);
    script["path"] = "/api/x";
    // times 1 makes each script answer a single request, so a case cannot carry over into the next
    // one.
    script["times"] = 1;
    service.script(script);
    auto reply = account_api(app, "GET", "/api/x", nullptr);
    if (c.value) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(json::dump_compact(*reply), c.value);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  EXPECT_TRUE(fixture.state.token.copy()) << "no case ends the login";
  EXPECT_EQ(account_changed_events(), 0);
}

TEST_F(Api, a_401_ends_the_login_whatever_its_body_says) {
  log_in();
  service.script(parse(R"({"path":"/api/x","status":401,"json":{"error":"nope"}})"));
  // Called directly with the token, api_get_json reports a 401 as the bare code NOT_LOGGED_IN
  // whatever the body's error says.
  auto raw = api_get_json(*fixture.state.token.copy(), "/api/x");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "NOT_LOGGED_IN");

  // The account layer turns that code into the expired text, empties the token slot, deletes
  // account.bin and emits one event.
  auto reply = account_api(app, "GET", "/api/x", nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Your login expired. Log in again under Account.");
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 1);
  // Logged out now: the next call sends nothing.
  service.clear_requests();
  auto again = account_api(app, "GET", "/api/x", nullptr);
  EXPECT_EQ(again.error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Api, map_api_error_looks_for_the_expired_login_inside_any_text) {
  // A text without the code passes through unchanged and ends nothing.
  EXPECT_EQ(map_api_error(app, "nope", "t"), "nope");
  EXPECT_EQ(account_changed_events(), 0);
  // account.bin already gone: the slot is still emptied and the event still sent.
  fixture.state.token.set("t");
  // The code is found inside a longer message, not only as the whole text. The slot holds the same
  // token as the one passed for the request, so that login is ended.
  EXPECT_EQ(map_api_error(app, "upload failed: NOT_LOGGED_IN (401)", "t"),
            "Your login expired. Log in again under Account.");
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_EQ(account_changed_events(), 1);
}

// A 401 to a request sent with an older login (a logout and a login as someone else while it was under way)
// ends nothing: the newer login stays in its slot and in account.bin, and nobody is told of a change.
TEST_F(Api, a_401_ends_only_the_login_the_request_was_sent_with) {
  using Call = std::function<Result<Json>(App)>;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Call call;
    int status;          // the service's answer, once the newer login is in place
    const char* error;   // nullptr: the command succeeds
  };
  const Case cases[] = {
      {"pass-through", "GET", "/api/x", [](App a) { return account_api(a, "GET", "/api/x", nullptr); }, 401,
       "Your login expired. Log in again under Account."},
      {"account", "GET", "/api/me", [](App a) { return account_me(a); }, 401,
       "Your login expired. Log in again under Account."},
      {"squad", "GET", "/api/squad", [](App a) { return squad_get(a); }, 401,
       "Your login expired. Log in again under Account."},
      {"shares", "GET", "/api/shares",
       [](App a) -> Result<Json> { return Json(TRY(account_shares(a))); }, 401,
       "Your login expired. Log in again under Account."},
      {"profile", "POST", "/api/profile",
       [](App a) { return account_set_profile(a, Json{{"profile_hidden", true}}); }, 401,
       "Your login expired. Log in again under Account."},
      {"account deletion", "DELETE", "/api/me",
       [](App a) -> Result<Json> {
         TRY_VOID(delete_account(a));
         return Json(nullptr);
       },
       200, nullptr},
  };
  // A second user, u2, lets the test log in as someone else while the first request is under way.
  service.control("users", Json{{"id", "u2"}, {"name", "Bob"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int changed_before = account_changed_events();
    service.clear_requests();
    log_in("u1");
    // hang holds the scripted answer until a release control call, so the command stays
    // mid-request while the login changes.
    Json script{{"method", c.method}, {"path", c.path}, {"hang", true}, {"status", c.status}, {"times", 1}};
    // The 401 cases get an error body. The deletion case gets a null body with status 200, so the
    // deletion itself succeeds.
    script["json"] = c.status == 401 ? Json{{"error", "Log in again"}} : Json(nullptr);
    service.script(script);
    Result<Json> reply = fail("not run");
    std::thread command([&] { reply = c.call(app); });
    // Polls up to 600 times at 50 ms, about 30 s, until the service has logged the request. This
    // way the second login happens only while the first request is in flight.
    for (int i = 0; i < 600 && service.requests(c.path).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Logging in as u2 replaces the token before the held answer is released to the request sent
    // as u1.
    std::string bob = log_in("u2");
    service.control("release", Json{{"path", c.path}});
    command.join();
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    } else {
      EXPECT_TRUE(reply) << reply.error();
    }
    // Whether the command failed or succeeded, the newer token stays in the slot and in the file,
    // and no event is added. For the deletion, this means deleting under the old login does not
    // log out the new one.
    EXPECT_EQ(fixture.state.token.copy(), bob);
    EXPECT_EQ(read_login_token(fixture.state.data_dir), bob);
    EXPECT_EQ(account_changed_events(), changed_before);
  }
}

// Replies past their bound (1 MiB for the service's records, 16 MiB for the pass-through) are unreadable, and
// the reply is never held whole: the commands that read them fail.
TEST_F(Api, replies_past_their_bound_are_unreadable) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // A JSON object of exactly `size` bytes.
  auto padded = [](Json value, std::size_t size) {
    value["pad"] = "";
    std::size_t bare = json::dump_compact(value).size();
    value["pad"] = std::string(size - bare, 'x');
    return json::dump_compact(value);
  };
  Json me = Json::parse(R"({"id":"u1","name":"Ace","quota":1,"used":0,"admin":false,"keep_days":28,"max_clip":5})");
  using Call = std::function<Result<Json>(App)>;
  Call account = [](App a) { return account_me(a); };
  Call pass_through = [](App a) { return account_api(a, "GET", "/api/big", nullptr); };
  Call feed = [](App a) { return feed_get(a); };
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    Call call;
    const char* error;  // nullptr: read
  };
  // Each bound is tried at exactly its size, which reads, and one byte past it, which fails. The
  // feed case shows that social reads share the records' 1 MiB bound rather than the
  // pass-through's 16 MiB.
  const Case cases[] = {
      {"a record at the bound", "/api/me", padded(me, kMiB), account, nullptr},
      {"a record one byte past it", "/api/me", padded(me, kMiB + 1), account, "The Zembra! server didn't answer"},
      {"a social read past the records' bound", "/api/feed", padded(Json::object(), kMiB + 1), feed,
       "The Zembra! server didn't answer"},
      {"a pass-through reply at its bound", "/api/big", padded(Json::object(), 16 * kMiB), pass_through, nullptr},
      {"a pass-through reply one byte past it", "/api/big", padded(Json::object(), 16 * kMiB + 1), pass_through,
       "The Zembra! server didn't answer"},
  };
  log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script(Json{{"path", c.path}, {"status", 200}, {"body", c.body}, {"times", 1}});
    auto reply = c.call(app);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_object());
  }
  EXPECT_TRUE(fixture.state.token.copy());
}

// A reading command whose reply came cut (past its bound, closed early, or given up below the minimum rate
// while the service trickles a byte every 100 ms) fails; it never answers as if the service had sent nothing. A
// command that only acts still counts such a reply as done.
TEST_F(Api, a_reading_command_whose_reply_was_cut_fails) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const ScaledPace quick(0.1);  // a command's 30 s window takes 3 s
  using Call = std::function<Result<Json>(App)>;
  struct Command {
    const char* name;
    const char* method;
    const char* path;
    std::size_t bound;
    Call call;
  };
  // bound sets the size of each command's past-the-bound body: 1 MiB for the service's records, 16
  // MiB for the pass-through.
  const Command reading[] = {
      {"feed_get", "GET", "/api/feed", kMiB, [](App a) { return feed_get(a); }},
      {"my_badges", "GET", "/api/badges", kMiB, [](App a) { return my_badges(a); }},
      {"squad_leaderboard", "GET", "/api/squad/leaderboard", kMiB, [](App a) { return squad_leaderboard(a, "month"); }},
      {"user_profile", "GET", "/api/users/u2", kMiB, [](App a) { return user_profile(a, "u2"); }},
      {"admin_reports", "GET", "/api/admin/reports", kMiB, [](App a) { return admin_reports(a); }},
      {"account_api GET", "GET", "/api/any", 16 * kMiB, [](App a) { return account_api(a, "GET", "/api/any", nullptr); }},
      {"account_api POST", "POST", "/api/any", 16 * kMiB,
       [](App a) { return account_api(a, "POST", "/api/any", Json{{"pin", true}}); }},
  };
  // These commands only act, so a cut reply still counts as done for them.
  const Command acting[] = {
      {"squad_leave", "POST", "/api/squad/leave", kMiB,
       [](App a) -> Result<Json> {
         TRY_VOID(squad_leave(a));
         return Json(nullptr);
       }},
      {"report_share", "POST", "/api/shares/s1/report", kMiB,
       [](App a) -> Result<Json> {
         TRY_VOID(report_share(a, "s1", "spam", ""));
         return Json(nullptr);
       }},
  };
  // What the service sends instead of its own answer.
  enum class Cut { PastTheBound, Closed, Trickle };
  // PastTheBound sends "[", then bound - 1 spaces, then "]". That is bound + 1 bytes: 1048577 for
  // a 1 MiB bound.
  auto cut_reply = [](Cut cut, const Command& c) {
    Json script{{"method", c.method}, {"path", c.path}, {"status", 200}, {"times", 1}};
    // The items object is 10 + 1000 + 2 = 1012 bytes. Trickled at 0.1 s a byte it takes about 101
    // s, far beyond the command's scaled window.
    const std::string items = R"({"items":[)" + std::string(1000, ' ') + "]}";
    switch (cut) {
      case Cut::PastTheBound: script["body"] = "[" + std::string(c.bound - 1, ' ') + "]"; break;
      case Cut::Closed: script["body"] = items; script["half"] = true; break;
      case Cut::Trickle: script["body"] = items; script["trickle"] = 0.1; break;  // 100 s for the whole body
    }
    return script;
  };
  const std::pair<Cut, const char*> cuts[] = {
      {Cut::PastTheBound, "past the bound"}, {Cut::Closed, "closed early"}, {Cut::Trickle, "a trickle"}};
  log_in();
  for (const auto& [cut, cut_name] : cuts) {
    SCOPED_TRACE(cut_name);
    // All reading commands are scripted first and then started together on their own threads. The
    // trickle cases therefore share one window instead of waiting out one window each.
    for (const auto& c : reading) service.script(cut_reply(cut, c));
    std::vector<std::future<Result<Json>>> replies;
    for (const auto& c : reading) replies.push_back(std::async(std::launch::async, c.call, app));
    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(reading[i].name);
      auto reply = replies[i].get();
      ASSERT_FALSE(reply) << json::dump_compact(*reply);
      // On a machine too busy to bring even the reply's head within the window, the trickle is given up before
      // it: the service is then out of reach.
      if (cut == Cut::Trickle && reply.error() == kCantReach) continue;
      EXPECT_EQ(reply.error(), "The Zembra! server didn't answer");
    }
    // The acting commands run only for the past-the-bound and early-close cuts.
    if (cut == Cut::Trickle) continue;
    for (const auto& c : acting) {
      SCOPED_TRACE(c.name);
      service.script(cut_reply(cut, c));
      auto done = c.call(app);
      EXPECT_TRUE(done) << done.error();
    }
  }
  EXPECT_TRUE(fixture.state.token.copy());
  EXPECT_EQ(account_changed_events(), 0);
}

// Replies are read as the service wrote them: members in its order at every level (the colours a profile
// offers are shown in that order). A reply that repeats a key is refused whole, whichever reader would take it.
TEST_F(Api, replies_keep_the_services_order_and_a_repeated_key_is_refused) {
  log_in();
  // The keys are deliberately out of alphabetical order at every level: zeta before alpha, y
  // before b, k before a.
  const std::string text = R"({"zeta":1,"alpha":{"y":1,"b":2},"mid":[{"k":1,"a":0}]})";
  service.script(Json{{"path", "/api/ordered"}, {"status", 200}, {"body", text}, {"times", 1}});
  auto passed = account_api(app, "GET", "/api/ordered", nullptr);
  ASSERT_TRUE(passed) << passed.error();
  // The pass-through gives the reply back byte for byte, with members in the service's order.
  EXPECT_EQ(json::dump_compact(*passed), text);

  // The members inside name_colors are not sorted: gold stays before azure and coral.
  service.control("users", parse(R"({"id":"u1","name_colors":{"gold":"#d4a017","azure":"#3b82f6","coral":"#ff7f50"}})"));
  auto me = account_me(app);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(json::dump_compact((*me)["name_colors"]), R"({"gold":"#d4a017","azure":"#3b82f6","coral":"#ff7f50"})");

  // The record repeats name with a different value. It is refused whole, not read with either
  // value.
  service.script(Json{{"path", "/api/me"}, {"status", 200}, {"times", 1},
                      {"body", R"({"id":"u1","name":"Ace","quota":1,"used":0,"admin":false,"keep_days":28,)"
                               R"("max_clip":5,"name":"Someone else"})"}});
  auto twice = account_me(app);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `name`");
}

TEST_F(Api, a_service_that_is_not_there_cannot_be_reached) {
  log_in();
  service.stop();
  // A stopped service gives the connection text and leaves the login in place.
  auto reply = account_api(app, "GET", "/api/x", nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Can't reach the Zembra! server. Check your internet connection.");
  EXPECT_TRUE(fixture.state.token.copy());
}

TEST_F(Api, a_service_that_goes_silent_is_a_time_out) {
  // hang keeps the answer back. With a one-second stall limit, the send fails as a Timeout, which
  // maps to the same text as an unreachable service.
  service.script(parse(R"({"path":"/api/slow","hang":true})"));
  http::Request request = service_request("GET", "/api/slow");
  request.stall_limit = std::chrono::seconds(1);
  auto reply = http::send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, http::FailureKind::Timeout);
  EXPECT_EQ(send_failure_text(reply.error()), "Can't reach the Zembra! server. Check your internet connection.");
  // The release control call lets the held answer go, so the service is not left holding it.
  service.control("release");
}

// Every method carries the agent and the bearer token. DELETE and PUT given nullptr send the text
// null with a JSON content type. GET drops its body, even one that is given, and sends no content
// type.
TEST_F(Api, requests_carry_the_agent_the_token_and_a_json_body) {
  std::string token = log_in();
  service.script(parse(R"({"path":"/api/y","json":{"ok":true}})"));
  service.script(parse(R"({"path":"/api/","json":{"ok":true}})"));
  ASSERT_TRUE(account_api(app, "DELETE", "/api/y", nullptr));
  ASSERT_TRUE(account_api(app, "POST", "/api/y", parse(R"({"b":1,"a":[true]})")));
  ASSERT_TRUE(account_api(app, "GET", "/api/y?period=&x=a%20b", parse(R"({"ignored":1})")));
  ASSERT_TRUE(account_api(app, "PUT", "/api/", nullptr));
  Json log = service.requests();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) {
    EXPECT_EQ(r["headers"]["user-agent"], "ZEMBRA/0.9.2");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);
  }
  EXPECT_EQ(log[0]["method"], "DELETE");
  EXPECT_EQ(log[0]["body"], "null");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[1]["body"], R"({"b":1,"a":[true]})");
  EXPECT_EQ(log[2]["method"], "GET");
  // The query string is sent unchanged, keeping the empty period value and the %20 escape.
  EXPECT_EQ(log[2]["target"], "/api/y?period=&x=a%20b");
  EXPECT_EQ(log[2]["body"], "");
  EXPECT_FALSE(log[2]["headers"].contains("content-type"));
  EXPECT_EQ(log[3]["target"], "/api/");
}

TEST_F(Api, the_pass_through_checks_the_path_then_the_login_then_the_method) {
  struct Case {
    std::string method, path;
    bool logged_in;
    const char* error;  // nullptr: sent
  };
  // The path must start with exactly /api/, where "/api" alone and a different case are refused.
  // It may contain no ".." anywhere, even inside a segment or the query, and no space, control
  // character or DEL. This check comes before the login check.
  const Case cases[] = {
      {"GET", "/api", true, "Bad path"},
      {"GET", "/API/me", true, "Bad path"},
      {"GET", "api/me", true, "Bad path"},
      {"GET", "/apix/me", true, "Bad path"},
      {"GET", "/api/../updates", true, "Bad path"},
      {"GET", "/api/sh..ares", true, "Bad path"},
      {"GET", "/api/x?q=..", true, "Bad path"},
      {"GET", "/api/x y", true, "Bad path"},
      {"GET", "/api/x\r\nX-Evil: 1", true, "Bad path"},
      {"GET", "/api/x\ty", true, "Bad path"},
      {"GET", std::string("/api/x\0y", 8), true, "Bad path"},
      {"GET", "/api/x\x7f", true, "Bad path"},
      {"get", "/api", false, "Bad path"},
      {"get", "/api/me", false, "Log in under Account first."},
      {"get", "/api/me", true, "Unsupported method"},
      {"PATCH", "/api/me", true, "Unsupported method"},
      {"GET ", "/api/me", true, "Unsupported method"},
      {"GET", "/api/me", true, nullptr},
      {"GET", "/api/", true, nullptr},
  };
  std::string token = service.token_for();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The token is put straight into the slot, so no login request enters the log that each case
    // inspects.
    fixture.state.token.set(c.logged_in ? std::optional<std::string>(token) : std::nullopt);
    service.clear_requests();
    auto reply = account_api(app, c.method, c.path, nullptr);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_TRUE(service.requests().empty());
    } else {
      EXPECT_EQ(service.requests().size(), 1u);
    }
  }
}

// The leaderboard period goes as a query value and the user id as a single path segment. An id
// containing / or ? is refused before sending, so only four requests reach the log.
TEST_F(Api, the_social_reads_send_their_arguments_as_one_segment_or_value) {
  log_in();
  ASSERT_TRUE(feed_get(app));
  ASSERT_TRUE(my_badges(app));
  ASSERT_TRUE(squad_leaderboard(app, "month"));
  ASSERT_TRUE(user_profile(app, "u1"));
  EXPECT_EQ(user_profile(app, "nobody/x?y=1").error(), "Bad user id");
  Json log = service.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["target"], "/api/feed");
  EXPECT_EQ(log[1]["target"], "/api/badges");
  EXPECT_EQ(log[2]["target"], "/api/squad/leaderboard?period=month");
  EXPECT_EQ(log[3]["target"], "/api/users/u1");

  // Like the pass-through, my_badges reads a non-JSON 2xx body as null instead of failing.
  service.script(parse(R"({"path":"/api/badges","body":"not json"})"));
  EXPECT_EQ(json::dump_compact(*my_badges(app)), "null");
  // Once the slot is empty, the social reads fail with the login text before sending.
  fixture.state.token.set(std::nullopt);
  service.clear_requests();
  EXPECT_EQ(feed_get(app).error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Api, the_login_token_goes_to_the_service_origin_only) {
  OnlineService elsewhere;
  std::string token = log_in();
  // Another host, or a host that merely begins like the service's.
  for (std::string url : {elsewhere.base() + "/api/me", service.base() + "0/api/me", service.base() + "@evil/api"}) {
    http::Request request;
    request.url = url;
    request.bearer = token;
    auto reply = http::send(request);
    EXPECT_FALSE(reply) << url;
  }
  // A redirect is never followed, so the token cannot travel with it.
  Json redirect = Json::object();
  redirect["path"] = "/api/me";
  redirect["status"] = 307;
  redirect["headers"] = Json::object();
  redirect["headers"]["Location"] = elsewhere.base() + "/api/me";
  service.script(redirect);
  EXPECT_FALSE(account_api(app, "GET", "/api/me", nullptr));
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace zembra::testing
