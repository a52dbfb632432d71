// The account record and the account commands against the contract service.
#include <gtest/gtest.h>

#include "online/account.h"
#include "online/api.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;

Json parse(std::string_view text) { return *json::parse_text(text); }

constexpr std::string_view kMinimalMe =
    R"({"id":"u1","name":"Ace","quota":2000,"used":10,"admin":false,"keep_days":28,"max_clip":500})";

// The input scrambles the member order and adds three members the record does not know (zeta,
// announcement, Banner). The expected text lists the known members in the record's fixed order and
// fills absent ones with null texts, false flags and 0 reports. It then appends the unknown
// members sorted by name.
TEST(MeRecord, is_written_in_its_order_with_unknown_members_after_it_by_name) {
  Json value = parse(R"({"zeta":[1],"max_clip":500,"announcement":"Hi","id":"u1","name":"Ace","quota":2000,
                         "used":10,"admin":true,"keep_days":28,"Banner":null,"discord":true})");
  auto me = read_me(value);
  ASSERT_TRUE(me) << me.error();
  // Byte-wise, "Banner" sorts before "announcement" because an uppercase B (0x42) precedes a
  // lowercase a (0x61). zeta's array value comes through unchanged.
  EXPECT_EQ(json::dump_compact(write_me(*me)),
            R"({"id":"u1","name":"Ace","avatar":null,"quota":2000,"used":10,"admin":true,"open_reports":0,)"
            R"("keep_days":28,"max_clip":500,"contact":null,"discord":true,"google":false,"google_available":false,)"
            R"("handle":null,"profile_url":null,"profile_hidden":false,"playtime_hidden":false,)"
            R"("Banner":null,"announcement":"Hi","zeta":[1]})");
}

// Each error text names the offending value and the type the member expects. quota and used are
// unsigned 64-bit, so -1 and 1.5 fail. open_reports is unsigned 32-bit, so 4294967296, which is
// 2^32, is one past its largest value.
TEST(MeRecord, refuses_what_does_not_fit_its_members) {
  struct Case {
    const char* change;  // merged into the minimal record
    const char* error;
  };
  const Case cases[] = {
      {R"({"keep_days":null})", "invalid type: null, expected u32"},
      {R"({"quota":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"used":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"open_reports":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"discord":null})", "invalid type: null, expected a boolean"},
      {R"({"avatar":5})", "invalid type: integer `5`, expected a string"},
      {R"({"admin":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Json value = parse(kMinimalMe);
    // update replaces or adds the top-level member of the same name, so each case changes exactly
    // one member of the minimal record.
    value.update(parse(c.change));
    auto me = read_me(value);
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), c.error);
  }
  // name is required: dropping it alone makes an otherwise valid record fail.
  Json without_name = parse(kMinimalMe);
  without_name.erase("name");
  EXPECT_EQ(read_me(without_name).error(), "missing field `name`");
  // A top level that is not an object is refused by its kind, and the error names the record type
  // expected.
  EXPECT_EQ(read_me(Json::array()).error(), "invalid type: sequence, expected struct Me");
  EXPECT_EQ(read_me(nullptr).error(), "invalid type: null, expected struct Me");
  // Optional texts may be null; the flags default to false and the count to 0.
  Json nulls = parse(kMinimalMe);
  // Explicit nulls for these text members read the same as leaving them out. For keep_days or
  // discord, a null is refused above.
  nulls.update(parse(R"({"avatar":null,"handle":null,"contact":null,"profile_url":null})"));
  auto me = read_me(nulls);
  ASSERT_TRUE(me) << me.error();
  EXPECT_FALSE(me->avatar);
  EXPECT_EQ(me->open_reports, 0u);
}

// Each test runs against the base fixture's contract service and app, starting with no login and
// no events counted.
class Account : public OnlineTest {};

// While logged out, account_me answers a null value without sending anything. After the service
// revokes the token, it also answers null instead of failing, and it deletes the saved login and
// emits one account-changed event.
TEST_F(Account, account_me_is_null_while_logged_out_and_after_an_expired_login) {
  auto logged_out = account_me(app);
  ASSERT_TRUE(logged_out);
  EXPECT_TRUE(logged_out->is_null());
  EXPECT_TRUE(service.requests().empty());

  std::string token = log_in();
  auto me = account_me(app);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["name"], "Ace");

  service.revoke(token);
  auto expired = account_me(app);
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_TRUE(expired->is_null());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 1);
}

// A 503 with an error text and a reply missing name both fail with that text. Neither ends the
// login, unlike the revoked token in the previous test.
TEST_F(Account, account_me_fails_with_the_text_while_the_login_stays) {
  log_in();
  service.script(parse(R"({"path":"/api/me","status":503,"json":{"error":"Down for a moment"}})"));
  EXPECT_EQ(account_me(app).error(), "Down for a moment");
  service.script(parse(R"({"path":"/api/me","json":{"id":"u1"}})"));
  EXPECT_EQ(account_me(app).error(), "missing field `name`");
  EXPECT_TRUE(account_file_exists());
}

// With the service stopped, the logout request cannot be sent. The token slot and the saved file
// are still cleared, and exactly one event is emitted.
TEST_F(Account, logout_forgets_the_login_here_even_when_the_service_is_gone) {
  std::string token = log_in();
  service.stop();
  account_logout(app);
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 1);
}

TEST_F(Account, logout_tells_the_service_and_without_a_login_sends_nothing) {
  std::string token = log_in();
  account_logout(app);
  Json log = service.requests("/api/auth/logout");
  ASSERT_EQ(log.size(), 1u);
  // The logout request carries the text null as its body.
  EXPECT_EQ(log[0]["body"], "null");
  // The service no longer takes the token.
  fixture.state.token.set(token);
  EXPECT_TRUE(account_me(app)->is_null());

  // The expiry emptied the slot, so this second logout finds no login and sends no request.
  service.clear_requests();
  account_logout(app);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(account_changed_events(), 3);  // the logout, the expired login, the second logout
}

TEST_F(Account, unlink_replies_the_account_and_announces_it) {
  // Linking the user with google as well means discord is not the only login and can be removed.
  // After that, google is the only login left.
  service.control("users", parse(R"({"id":"u1","google":true})"));
  log_in();
  auto me = account_unlink(app, "discord");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["discord"], false);
  EXPECT_EQ(account_changed_events(), 1);
  // The unlink request names the provider in its JSON body.
  EXPECT_EQ(service.requests("/api/auth/unlink")[0]["body"], R"({"provider":"discord"})");
  // The last login cannot go: the service's text, no event.
  EXPECT_EQ(account_unlink(app, "google").error(), "That's your only login");
  EXPECT_EQ(account_changed_events(), 1);
}

// Unlink, delete and a profile change each check for a token before building a request. With none,
// each fails with the same text, sends nothing and emits no event.
TEST_F(Account, commands_that_need_a_login_say_so_before_sending) {
  EXPECT_EQ(account_unlink(app, "discord").error(), "Log in under Account first.");
  EXPECT_EQ(delete_account(app).error(), "Log in under Account first.");
  EXPECT_EQ(account_set_profile(app, parse(R"({"handle":"x"})")).error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(account_changed_events(), 0);
}

// Only a JSON reply whose google member is the boolean true counts as available. The HTTP status
// does not matter, while a string "yes", a non-JSON body, a repeated key and a stopped service all
// mean not available.
TEST_F(Account, google_is_available_when_the_health_check_says_so_whatever_the_status) {
  EXPECT_FALSE(account_google_available());
  service.control("config", parse(R"({"google":true})"));
  EXPECT_TRUE(account_google_available());
  service.script(parse(R"({"path":"/api/health","status":500,"json":{"google":true}})"));
  EXPECT_TRUE(account_google_available());
  service.script(parse(R"({"path":"/api/health","json":{"google":"yes"}})"));
  EXPECT_FALSE(account_google_available());
  service.script(parse(R"({"path":"/api/health","body":"google"})"));
  EXPECT_FALSE(account_google_available());
  service.script(parse(R"({"path":"/api/health","body":"{\"google\":false,\"google\":true}"})"));
  EXPECT_FALSE(account_google_available()) << "a repeated key is no answer";
  // The first health request is checked for having no authorization header.
  EXPECT_FALSE(service.requests("/api/health")[0]["headers"].contains("authorization"));
  service.stop();
  EXPECT_FALSE(account_google_available());
}

TEST_F(Account, google_is_not_available_when_the_health_check_does_not_answer_in_10_s) {
  service.control("config", parse(R"({"google":true})"));
  // The answer comes long after the check's 10 s, so a starved machine that wakes the check late still
  // finishes it well within 25 s, and a check that only the client's 30 s minimum rate ends does not.
  service.script(parse(R"({"path":"/api/health","delay":40})"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(account_google_available());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST_F(Account, delete_account_ends_the_login_only_when_the_service_agreed) {
  log_in();
  // times 1 applies the scripted 403 only to the first DELETE, so the second deletion reaches the
  // service's usual handler and is agreed.
  service.script(parse(R"({"method":"DELETE","path":"/api/me","status":403,"json":{"error":"Admins stay"},"times":1})"));
  EXPECT_EQ(delete_account(app).error(), "Admins stay");
  EXPECT_TRUE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 0);

  // The agreed deletion clears the token slot and the saved file and emits one event. Its request
  // carries a null JSON body.
  ASSERT_TRUE(delete_account(app));
  EXPECT_FALSE(fixture.state.token.copy());
  EXPECT_FALSE(account_file_exists());
  EXPECT_EQ(account_changed_events(), 1);
  EXPECT_EQ(service.requests("/api/me").back()["body"], "null");
}

// Hiding play time sends no /api/playtime upload, and showing it again uploads once. A handle the
// service refuses returns the service's text. No profile change, successful or not, emits an
// account-changed event.
TEST_F(Account, a_profile_change_uploads_the_play_time_unless_it_is_hidden) {
  log_in();
  auto hidden = account_set_profile(app, parse(R"({"playtime_hidden":true})"));
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ((*hidden)["playtime_hidden"], true);
  EXPECT_TRUE(service.requests("/api/playtime").empty());

  auto shown = account_set_profile(app, parse(R"({"playtime_hidden":false})"));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(service.requests("/api/playtime").size(), 1u);
  EXPECT_EQ(service.requests("/api/profile").back()["body"], R"({"playtime_hidden":false})");

  auto refused = account_set_profile(app, parse(R"({"handle":"no way"})"));
  EXPECT_EQ(refused.error(), "Use 3 to 20 letters, numbers, - or _");
  EXPECT_EQ(account_changed_events(), 0);
}

}  // namespace
}  // namespace zembra::testing
