// The share record, and the share list and actions against the contract service.
#include <gtest/gtest.h>

#include <httplib.h>

#include "online/share.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;

Json parse(std::string_view text) { return *json::parse_text(text); }

constexpr std::string_view kMinimalShare = R"({"id":"s1","url":"https://z/c/s1","title":"Ace","size":10,"views":2,"created":5})";

// The record as read_share fills it in is written back with the thirteen known members in a fixed
// order, so a member absent from the input still appears with its default: "kind" becomes "clip",
// "video" an empty string, the optional ones null, "already" false.
TEST(ShareRecord, a_minimal_share_is_written_back_whole_with_unknown_members_after_it_by_name) {
  auto share = read_share(parse(kMinimalShare));
  ASSERT_TRUE(share) << share.error();
  EXPECT_EQ(share->kind, "clip");
  EXPECT_EQ(write_share(*share),
            R"({"id":"s1","kind":"clip","url":"https://z/c/s1","video":"","image":null,"title":"Ace","game":null,)"
            R"("size":10,"duration":null,"views":2,"created":5,"expires":null,"already":false})");

  // update lays the change over the minimal record. The result keeps "id", "url", "title", "size"
  // and "views" from the record, replaces "kind", "created", "image", "duration" and "already",
  // and adds the unknown "slug" and "reactions".
  Json value = parse(kMinimalShare);
  value.update(parse(R"({"slug":"x","reactions":{"counts":{"fire":1}},"duration":12,"kind":"shot","expires":null,
                         "created":-3,"image":"https://z/i.png","already":true})"));
  share = read_share(value);
  ASSERT_TRUE(share) << share.error();
  // The unknown members come after the known ones in name order, "reactions" before "slug",
  // although "slug" was given first. "duration" is written as 12.0 because it is read as a float,
  // and a negative "created" is kept because it is signed.
  EXPECT_EQ(write_share(*share),
            R"({"id":"s1","kind":"shot","url":"https://z/c/s1","video":"","image":"https://z/i.png","title":"Ace",)"
            R"("game":null,"size":10,"duration":12.0,"views":2,"created":-3,"expires":null,"already":true,)"
            R"("reactions":{"counts":{"fire":1}},"slug":"x"})");
}

TEST(ShareRecord, refuses_what_does_not_fit_its_members) {
  struct Case {
    const char* change;  // merged into the minimal share
    const char* error;
  };
  // Each change breaks one member's type, and the exact message is compared. "size" must be a u64,
  // so -1, 1.5 and "10" all fail. 9223372036854775808 is one past the largest i64. "already" and
  // "video" refuse null, while "image" accepted it in the test above.
  const Case cases[] = {
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"size":"10"})", R"(invalid type: string "10", expected u64)"},
      {R"({"created":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"expires":"soon"})", R"(invalid type: string "soon", expected i64)"},
      {R"({"duration":"12"})", R"(invalid type: string "12", expected f64)"},
      {R"({"already":null})", "invalid type: null, expected a boolean"},
      {R"({"video":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Json value = parse(kMinimalShare);
    value.update(parse(c.change));
    auto share = read_share(value);
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error(), c.error);
  }
  // The first missing member is named, in the record's order.
  EXPECT_EQ(read_share(parse(R"({"views":1})")).error(), "missing field `id`");
  Json without_views = parse(kMinimalShare);
  without_views.erase("views");
  EXPECT_EQ(read_share(without_views).error(), "missing field `views`");
  // Input that is not an object is refused as a whole, and its JSON kind is named against "struct
  // Share".
  EXPECT_EQ(read_share(Json::array()).error(), "invalid type: sequence, expected struct Share");
  EXPECT_EQ(read_share(Json("x")).error(), R"(invalid type: string "x", expected struct Share)");
  EXPECT_EQ(read_share(nullptr).error(), "invalid type: null, expected struct Share");
}

TEST(ShareRecord, share_ids_are_one_path_segment) {
  // These ids are accepted: letters, digits, "-", "_", "~", and a dot when it is not the whole id.
  for (const char* id : {"share-1", "aB3_x~", "x.y"}) EXPECT_TRUE(share_id_allowed(id)) << id;
  // These are refused: the empty id, "." and "..", which a path would resolve, separators such as
  // "/", "?" and "#", a percent escape, a blank, a backslash and a newline.
  for (const char* id : {"", ".", "..", "a/b", "../me", "a?b", "a#b", "a%2Fb", "a b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(share_id_allowed(id)) << id;
  }
}

// These tests create shares through the service's own HTTP API rather than the app's upload code,
// so the list and actions are tested on their own.
class Shares : public OnlineTest {
 protected:
  // A share of the user, as the service keeps it after an upload.
  std::string share_something() {
    std::string token = log_in();
    // The announced size 3 matches the three bytes put below. The share is listed only after the
    // upload and the POST to "/done".
    Json created = post(token, "/api/shares", R"({"size":3,"title":"Ace"})");
    put(created["upload"].get<std::string>(), "abc");
    post(token, "/api/shares/" + created["id"].get<std::string>() + "/done", "null");
    return created["id"].get<std::string>();
  }

 private:
  Json post(const std::string& token, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Post(path, {{"Authorization", "Bearer " + token}}, body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? *json::parse_args(res->body) : Json(nullptr);
  }
  void put(const std::string& url, const std::string& body) {
    httplib::Client client("127.0.0.1", service.port());
    // Only the part of the upload address from "/upload/" on is requested, because the client is
    // already bound to the service's host and port.
    auto res = client.Put(url.substr(url.find("/upload/")), body, "video/mp4");
    EXPECT_TRUE(res && res->status == 200);
  }
};

TEST_F(Shares, the_list_is_the_users_shares_written_as_shares) {
  log_in();
  // "times":1 makes the scripted empty list answer one request only. The later account_shares call
  // after share_something therefore reaches the service's real listing.
  service.script(parse(R"({"path":"/api/shares","method":"GET","json":[],"times":1})"));
  auto empty = account_shares(app);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "[]");

  std::string id = share_something();
  auto listed = account_shares(app);
  ASSERT_TRUE(listed) << listed.error();
  Json list = parse(*listed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  std::vector<std::string> keys;
  // items() yields the members in the order the app wrote them, and that order is what the test
  // compares.
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  // The thirteen members, then what the service adds, by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "url", "video", "image", "title", "game", "size", "duration",
                                            "views", "created", "expires", "already", "moment", "pinned", "reactions",
                                            "thumb"}));
  // The last list request carries the token that log_in stored, as a Bearer header.
  EXPECT_EQ(service.requests("/api/shares").back()["headers"]["authorization"], "Bearer " + *fixture.state.token.copy());
}

TEST_F(Shares, one_share_the_reader_refuses_fails_the_whole_list) {
  log_in();
  Json script = parse(R"({"path":"/api/shares","method":"GET"})");
  Json good = parse(kMinimalShare);
  Json bad = good;
  bad.erase("url");
  // The second entry lacks "url", so the first entry being valid does not save the list: the
  // reader's error for the bad entry becomes the error of the whole call.
  script["json"] = Json::array({good, bad});
  service.script(script);
  EXPECT_EQ(account_shares(app).error(), "missing field `url`");
  service.script(parse(R"({"path":"/api/shares","method":"GET","json":{"shares":[]}})"));
  // An object that wraps the array is refused too; account_shares needs a bare array.
  EXPECT_EQ(account_shares(app).error(), "invalid type: map, expected a sequence");
}

TEST_F(Shares, delete_react_and_report_go_to_the_share_and_pass_the_service_on) {
  std::string id = share_something();
  auto reacted = react_share(app, id, "fire");
  ASSERT_TRUE(reacted) << reacted.error();
  // The reaction reply is handed back as the service sent it, with its "counts", "mine" and "who"
  // members intact.
  EXPECT_EQ(json::dump_compact(*reacted), R"({"counts":{"fire":1},"mine":["fire"],"who":{"fire":["You"],"lol":[],"skull":[]}})");
  ASSERT_TRUE(report_share(app, id, "hate", "rude"));
  Json report = service.requests("/api/shares/" + id + "/report").back();
  // The report body has its members in name order, "note" before "reason".
  EXPECT_EQ(report["body"], R"({"note":"rude","reason":"hate"})");
  EXPECT_EQ(service.requests("/api/shares/" + id + "/react").back()["body"], R"({"emoji":"fire"})");
  ASSERT_TRUE(delete_share(app, id));
  Json deleted = service.requests("/api/shares/" + id).back();
  EXPECT_EQ(deleted["method"], "DELETE");
  EXPECT_EQ(deleted["body"], "null");
  // Deleting the same id a second time fails, and the message that comes back is the service's
  // own.
  EXPECT_EQ(delete_share(app, id).error(), "That link doesn't exist anymore");

  // A react reply of JSON null counts as a success and is returned as a null value, not as an
  // error.
  service.script(parse(R"({"path":"/api/shares/x/react","json":null})"));
  auto null_reply = react_share(app, "x", "lol");
  ASSERT_TRUE(null_reply) << null_reply.error();
  EXPECT_TRUE(null_reply->is_null());
}

TEST_F(Shares, nothing_is_sent_while_logged_out_or_for_an_id_that_is_not_one_segment) {
  // Before log_in no token is set, so each action fails with the login message before any request
  // is made.
  EXPECT_EQ(account_shares(app).error(), "Log in under Account first.");
  EXPECT_EQ(delete_share(app, "s1").error(), "Log in under Account first.");
  EXPECT_EQ(react_share(app, "s1", "fire").error(), "Log in under Account first.");
  EXPECT_EQ(report_share(app, "s1", "hate", "").error(), "Log in under Account first.");
  log_in();
  EXPECT_EQ(delete_share(app, "../me").error(), "Bad share id");
  EXPECT_EQ(react_share(app, "a/b", "fire").error(), "Bad share id");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Shares, an_expired_login_ends_it) {
  std::string token = log_in();
  service.revoke(token);
  // Revoking the token makes the service refuse it. The app then clears its token slot as well as
  // reporting the expired login.
  EXPECT_EQ(account_shares(app).error(), "Your login expired. Log in again under Account.");
  EXPECT_FALSE(fixture.state.token.copy());
}

}  // namespace
}  // namespace zembra::testing
