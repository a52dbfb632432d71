// The squad records and commands, and the administrators' commands, against the contract service.
#include <gtest/gtest.h>

#include "common/text.h"
#include "online/admin.h"
#include "online/feed_wake.h"
#include "online/squad.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked; every text passed in these tests is valid JSON.
Json parse(std::string_view text) { return *json::parse_text(text); }

// A member carrying every required field but neither "avatar" nor "profile_url", so the written
// form shows how absent texts come out.
const char* kMember = R"({"id":"u1","name":"Ace","online":true,"you":true,"owner":true})";

// Splices raw text into a squad reply, so "max" can be given as an out-of-range, negative or
// fractional literal that a typed value could not express.
std::string squad_with(const std::string& members, const std::string& max = "4") {
  return R"({"squad":{"code":"ABC123","owner":true,"members":[)" + members + R"(],"max":)" + max + "}}";
}

// Each case either reads and is written back compactly through write_squad, or fails with the
// reader's exact error text.
TEST(SquadReader, cases) {
  struct Case {
    std::string reply;
    std::string result;  // the written squad, or the error
    bool ok;
  };
  const std::string written_member =
      R"({"id":"u1","name":"Ace","avatar":null,"online":true,"you":true,"owner":true,"profile_url":null})";
  // A null squad, an empty object and unknown top-level keys all read as "not in a squad" and
  // write as null; a top-level null or array is refused. 4294967296 is 2^32, one past the largest
  // u32, so it fails while 0 passes.
  const Case cases[] = {
      {R"({"squad":null})", "null", true},
      {R"({})", "null", true},
      {R"({"other":1})", "null", true},
      {"null", "invalid type: null, expected struct SquadReply", false},
      {"[]", "invalid type: sequence, expected struct SquadReply", false},
      {squad_with(kMember), R"({"code":"ABC123","owner":true,"members":[)" + written_member + R"(],"max":4})", true},
      {squad_with(kMember, "0"), R"({"code":"ABC123","owner":true,"members":[)" + written_member + R"(],"max":0})", true},
      {squad_with(kMember, "4294967296"), "invalid value: integer `4294967296`, expected u32", false},
      {squad_with(kMember, "-1"), "invalid value: integer `-1`, expected u32", false},
      {squad_with(kMember, "3.5"), "invalid type: floating point `3.5`, expected u32", false},
      {R"({"squad":{"code":"A","owner":true,"members":[]}})", "missing field `max`", false},
      {R"({"squad":{"code":"A","owner":1,"members":[],"max":1}})", "invalid type: integer `1`, expected a boolean",
       false},
      // A member without "you" fails the whole reply, though the other member is fine.
      {squad_with(std::string(kMember) + R"(,{"id":"u2","name":"Bob","online":false,"owner":false})"),
       "missing field `you`", false},
      {squad_with(R"({"id":"u1","name":"Ace","online":true,"you":true,"owner":true,"avatar":5})"),
       "invalid type: integer `5`, expected a string", false},
      // Unknown members pass through after profile_url, in byte order of their names.
      {squad_with(R"({"zeta":[1],"id":"u1","color":"#f00","name":"Ace","online":true,"you":true,"owner":true,)"
                  R"("avatar":"https://a/p.png","profile_url":"https://z/u/ace","Alpha":{"x":null}})"),
       R"({"code":"ABC123","owner":true,"members":[{"id":"u1","name":"Ace","avatar":"https://a/p.png",)"
       R"("online":true,"you":true,"owner":true,"profile_url":"https://z/u/ace","Alpha":{"x":null},)"
       R"("color":"#f00","zeta":[1]}],"max":4})",
       true},
  };
  // On success the written squad is compared with the expected text; on failure only the error
  // string is compared.
  for (const auto& c : cases) {
    auto read = read_squad_reply(parse(c.reply));
    if (c.ok) {
      // ASSERT stops the case before the dereference below when reading failed, printing the
      // reader's error.
      ASSERT_TRUE(read) << c.reply << ": " << read.error();
      EXPECT_EQ(json::dump_compact(write_squad(read->squad)), c.result) << c.reply;
    } else {
      ASSERT_FALSE(read) << c.reply;
      EXPECT_EQ(read.error(), c.result) << c.reply;
    }
  }
}

// The admin user reader keeps "quota" and "used" as u64 and accepts a negative "last_seen";
// unknown keys are written after "update_sent", sorted, so "b","a" comes out as "a","b".
TEST(AdminReader, cases) {
  const std::string base = R"("id":"u9","name":"Zed","quota":2000000000,"used":5)";
  struct Case {
    std::string user;
    std::string result;
    bool ok;
  };
  // A quota of 5.0 fails even though its value is whole: a floating-point literal is not taken as
  // u64.
  const Case cases[] = {
      {"{" + base + R"(,"last_seen":-5})",
       R"({"id":"u9","name":"Zed","avatar":null,"quota":2000000000,"used":5,"last_seen":-5,"app_version":null,)"
       R"("profile_url":null,"update_sent":false})",
       true},
      {"{" + base + R"(,"last_seen":1,"update_sent":true,"b":2,"a":1,"app_version":"0.9.1"})",
       R"({"id":"u9","name":"Zed","avatar":null,"quota":2000000000,"used":5,"last_seen":1,"app_version":"0.9.1",)"
       R"("profile_url":null,"update_sent":true,"a":1,"b":2})",
       true},
      {R"({"id":"u9","name":"Zed","quota":5.0,"used":5,"last_seen":1})",
       "invalid type: floating point `5.0`, expected u64", false},
      {R"({"id":"u9","name":"Zed","quota":-1,"used":5,"last_seen":1})", "invalid value: integer `-1`, expected u64",
       false},
      {"{" + base + "}", "missing field `last_seen`", false},
  };
  for (const auto& c : cases) {
    auto read = read_admin_user(parse(c.user));
    if (c.ok) {
      ASSERT_TRUE(read) << c.user << ": " << read.error();
      EXPECT_EQ(json::dump_compact(write_admin_user(*read)), c.result);
    } else {
      ASSERT_FALSE(read) << c.user;
      EXPECT_EQ(read.error(), c.result) << c.user;
    }
  }
}

class SquadCommands : public OnlineTest {
 protected:
  // Draining any pending wake with a zero timeout means woken() only sees wakes caused by the
  // test's own commands.
  void SetUp() override {
    OnlineTest::SetUp();
    (void)wait_for_feed_wake(0ms);
  }
  // Returns at once with whether a feed wake is pending, consuming it.
  bool woken() { return wait_for_feed_wake(0ms); }
};

// Every squad and admin command refuses with the same text before any network call, so the service
// records no request and the feed is not woken.
TEST_F(SquadCommands, without_a_login_every_command_fails_and_sends_nothing) {
  const std::string text = "Log in under Account first.";
  EXPECT_EQ(squad_get(app).error(), text);
  EXPECT_EQ(squad_create(app).error(), text);
  EXPECT_EQ(squad_join(app, "ABC").error(), text);
  EXPECT_EQ(squad_leave(app).error(), text);
  EXPECT_EQ(squad_kick(app, "u2").error(), text);
  EXPECT_EQ(admin_users(app).error(), text);
  EXPECT_EQ(admin_set_quota(app, "u2", 5).error(), text);
  EXPECT_EQ(admin_force_update(app, "u2").error(), text);
  EXPECT_EQ(admin_reports(app).error(), text);
  EXPECT_EQ(admin_keep_report(app, "r1").error(), text);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(woken());
}

TEST_F(SquadCommands, create_join_kick_and_leave) {
  // Registers a second user on the service so "u2" can log in and join later.
  service.control("users", Json{{"id", "u2"}, {"name", "Bob"}});
  log_in();
  EXPECT_EQ(json::dump_compact(*squad_get(app)), "null");
  EXPECT_FALSE(woken()) << "showing the squad wakes nothing";

  // Creating a squad wakes the feed and the creator is both owner and the first member.
  Json created = *squad_create(app);
  EXPECT_TRUE(woken());
  EXPECT_EQ(created["owner"], true);
  EXPECT_EQ(created["members"][0]["you"], true);
  ASSERT_TRUE(created["members"][0].contains("avatar")) << "absent texts are written as null";
  std::string code = created["code"];

  // Bob joins with the code in lower case: sent as typed, so the service does not find it.
  std::string owner_token = fixture.state.token.copy().value();
  log_in("u2");
  service.clear_requests();
  // The code goes out with its leading space and in lower case, exactly as typed, and the service
  // does not match it.
  auto lower = squad_join(app, " " + text::to_lower(code));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "No squad has that code");
  EXPECT_FALSE(woken()) << "a failed request wakes nothing";
  EXPECT_EQ(service.requests("/api/squad/join")[0]["body"], R"({"code":")" + (" " + text::to_lower(code)) + "\"}");
  Json joined = *squad_join(app, code);
  EXPECT_TRUE(woken());
  EXPECT_EQ(joined["members"].size(), 2u);

  fixture.state.token.set(owner_token);
  // Kicking returns the updated squad but, unlike create and join, does not wake the feed.
  Json kicked = *squad_kick(app, "u2");
  EXPECT_FALSE(woken());
  EXPECT_EQ(kicked["members"].size(), 1u);
  Json kick = service.requests("/api/squad/members/u2").back();
  EXPECT_EQ(kick["method"], "DELETE");
  EXPECT_EQ(kick["body"], "null");
  // An id holding path characters is refused with "Bad member id".
  EXPECT_EQ(squad_kick(app, "u2/../../me").error(), "Bad member id");

  // Leaving succeeds and the following get shows no squad again.
  EXPECT_TRUE(squad_leave(app));
  EXPECT_EQ(json::dump_compact(*squad_get(app)), "null");
}

TEST_F(SquadCommands, replies_of_the_wrong_shape_and_refusals) {
  std::string token = log_in();
  // Both replies are scripted with an empty body; "times" is absent, so they answer every matching
  // request.
  service.script(Json{{"path", "/api/squad/leave"}, {"status", 200}, {"body", ""}});
  service.script(Json{{"method", "POST"}, {"path", "/api/squad"}, {"status", 200}, {"body", ""}});
  EXPECT_TRUE(squad_leave(app)) << "leave accepts any successful reply";
  auto created = squad_create(app);
  ASSERT_FALSE(created);
  // An empty body reaches the squad reader as null, giving the same error as a literal null reply.
  EXPECT_EQ(created.error(), "invalid type: null, expected struct SquadReply");
  EXPECT_FALSE(woken());

  service.revoke(token);
  // Unlike the squad notice and the uploader, a squad command that meets an expired login removes
  // the account file.
  EXPECT_EQ(squad_get(app).error(), "Your login expired. Log in again under Account.");
  EXPECT_FALSE(account_file_exists());
}

// A squad reply that names the squad twice is no answer to read either way: not "not in a squad", not the
// second squad.
TEST_F(SquadCommands, a_reply_that_repeats_a_key_is_refused) {
  log_in();
  // substr(9) drops the leading {"squad": from the built reply, so the "squad" key is written
  // twice: null first, then a real squad.
  const std::string twice = R"({"squad":null,"squad":)" + squad_with(kMember).substr(9);
  // Inserting after the opening brace of the member gives it "you" twice with different values.
  const std::string member_twice = squad_with(std::string(kMember).insert(1, R"("you":false,)"));
  const std::pair<std::string, std::string> cases[] = {{twice, "duplicate field `squad`"},
                                                      {member_twice, "duplicate field `you`"}};
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    service.script(Json{{"method", "GET"}, {"path", "/api/squad"}, {"status", 200}, {"body", body}, {"times", 1}});
    auto got = squad_get(app);
    ASSERT_FALSE(got) << json::dump_compact(*got);
    EXPECT_EQ(got.error(), error);
  }
  // Joining reads the same reply shape, so a repeated key fails the join too and wakes nothing.
  service.script(Json{{"method", "POST"}, {"path", "/api/squad/join"}, {"status", 200}, {"body", twice}, {"times", 1}});
  auto joined = squad_join(app, "ABC123");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "duplicate field `squad`");
  EXPECT_FALSE(woken());
}

TEST_F(SquadCommands, administration_is_decided_by_the_service) {
  log_in();
  // The client makes no admin check of its own; the service's refusal text comes back unchanged.
  EXPECT_EQ(admin_users(app).error(), "Admins only") << "a refusal passes through unchanged";
  EXPECT_EQ(admin_reports(app).error(), "Admins only");
  EXPECT_EQ(admin_force_update(app, "u1").error(), "Admins only");

  // The logged-in user u1 is made admin on the service, and u2 is added with a negative last_seen.
  service.control("users", Json{{"id", "u1"}, {"admin", true}});
  service.control("users", Json{{"id", "u2"}, {"name", "Bob"}, {"last_seen", -3}});
  Json users = *admin_users(app);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["last_seen"], -3);
  EXPECT_EQ(users[1]["update_sent"], false);

  // Quotas are sent as gigabytes in a floating-point field, so 5 and 0 are written as 5.0 and 0.0,
  // each in its own PUT.
  for (double gb : {5.0, 0.5, 0.0}) ASSERT_TRUE(admin_set_quota(app, "u2", gb));
  Json quota = service.requests("/api/admin/users/u2/quota");
  ASSERT_EQ(quota.size(), 3u);
  EXPECT_EQ(quota[0]["body"], R"({"quota_gb":5.0})");
  EXPECT_EQ(quota[1]["body"], R"({"quota_gb":0.5})");
  EXPECT_EQ(quota[2]["body"], R"({"quota_gb":0.0})");
  EXPECT_EQ(quota[0]["method"], "PUT");

  // Forcing an update is visible in the next listing as update_sent turning true for u2.
  ASSERT_TRUE(admin_force_update(app, "u2"));
  EXPECT_EQ((*admin_users(app))[1]["update_sent"], true);

  // An object where a list is expected fails; an empty list, an empty reports body (read as null)
  // and a service error text each pass through as shown; a report id with "?" is refused locally.
  service.script(Json{{"path", "/api/admin/users"}, {"json", Json{{"id", "u1"}}}, {"times", 1}});
  EXPECT_EQ(admin_users(app).error(), "invalid type: map, expected a sequence");
  service.script(Json{{"path", "/api/admin/users"}, {"json", Json::array()}, {"times", 1}});
  EXPECT_EQ(json::dump_compact(*admin_users(app)), "[]");
  service.script(Json{{"path", "/api/admin/reports"}, {"body", ""}, {"status", 200}, {"times", 1}});
  EXPECT_EQ(json::dump_compact(*admin_reports(app)), "null");
  service.script(Json{{"path", "/api/admin/reports/r1/keep"}, {"status", 500}, {"json", Json{{"error", "Gone"}}}});
  EXPECT_EQ(admin_keep_report(app, "r1").error(), "Gone");
  EXPECT_EQ(admin_keep_report(app, "r1?x").error(), "Bad report id");
}

}  // namespace
}  // namespace zembra::testing
