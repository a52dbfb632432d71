// The social pages, share changes and administration pages against the contract service: what the commands
// hand the screens has the members the screens read (the feed's players as {user, game, since}, clips with
// their author and thumbnail, leaderboard rows with their user, a whole profile, reactions with names, the
// changed share after a link name or a pin, report items, log entries).
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <httplib.h>

#include "online/admin.h"
#include "online/pass_through.h"
#include "online/share.h"
#include "online/social.h"
#include "online/squad.h"
#include "online_test_env.h"

namespace zembra::testing {
namespace {

using json::Json;

// The parse result is dereferenced unchecked, so the text must be valid JSON. It is used on the
// share list, which account_shares returns as text.
Json parse(std::string_view text) { return *json::parse_text(text); }

// The screens read these records by name, so members are compared whatever their order.
std::set<std::string> keys(const Json& object) {
  // Only top-level names go in. Nested records, such as a row's user, are compared separately with
  // loose.
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}
// The value is round-tripped through compact text into nlohmann::json, whose objects compare
// without regard to member order. A feed dumped in any order still equals the literal
// {"squad":false,"playing":[],"clips":[]}.
nlohmann::json loose(const Json& value) { return nlohmann::json::parse(json::dump_compact(value)); }
// This builds the same type from a literal, so an expected record and an actual one compare
// directly.
nlohmann::json loose(const char* text) { return nlohmann::json::parse(text); }

// This is wall-clock milliseconds since the epoch, the unit the service uses for created and
// last_seen. Tests allow a 60 000 ms window around it so a slow run still passes.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Alongside the app, which talks through its commands, this fixture adds a second user, Bob. He
// sends raw HTTP requests to the same service.
class Social : public OnlineTest {
 protected:
  // Bob's app, as far as the service sees it: his requests with his token and the app's user agent.
  Json as_bob(const std::string& method, const std::string& path, const std::string& body = "null") {
    // Each request opens a fresh client on the loopback address, at the port the test service
    // listens on.
    httplib::Client client("127.0.0.1", service.port());
    // The user agent carries the app version. The administrators test later expects the users'
    // list to show "0.9.2" for Bob.
    httplib::Headers headers{{"Authorization", "Bearer " + bob_}, {"User-Agent", "ZEMBRA/0.9.2"}};
    // Any method other than GET or PUT is sent as POST. The body is sent as JSON and defaults to
    // the text null.
    httplib::Result res = method == "GET" ? client.Get(path, headers)
                          : method == "PUT" ? client.Put(path, headers, body, "application/json")
                                            : client.Post(path, headers, body, "application/json");
    // A failed request or a non-200 status fails the test but does not stop it; the caller then
    // gets null.
    EXPECT_TRUE(res && res->status == 200) << method << " " << path;
    // An empty body also yields null instead of being parsed.
    return res && !res->body.empty() ? *json::parse_text(res->body) : Json(nullptr);
  }
  void put_upload(const std::string& url, const std::string& bytes) {
    httplib::Client client("127.0.0.1", service.port());
    // The service answers with full upload URLs. Only the part from "/upload/" on is kept, so the
    // request goes to this client's host and port.
    auto res = client.Put(url.substr(url.find("/upload/")), bytes, "application/octet-stream");
    EXPECT_TRUE(res && res->status == 200) << url;
  }
  // Bob shares a clip with a thumbnail; its id.
  std::string bob_shares(const std::string& title) {
    // The declared sizes, 3 for the video and 2 for the thumbnail, match the "abc" and "jj"
    // uploaded below. The title is pasted into the JSON unescaped, so it must hold no quotes.
    Json created = as_bob("POST", "/api/shares",
                          R"({"size":3,"thumb_size":2,"title":")" + title + R"(","game":"Foo","duration":12.5})");
    // The feed test later reads "jj" back from the clip's thumb address.
    put_upload(created["thumb_upload"].get<std::string>(), "jj");
    put_upload(created["upload"].get<std::string>(), "abc");
    // The share is marked done only after both uploads. The id in that answer is what later
    // requests use.
    return as_bob("POST", "/api/shares/" + created["id"].get<std::string>() + "/done")["id"].get<std::string>();
  }
  // Ace (the app's user) and Bob in one squad; Bob's app plays Foo and shares its activity.
  void squad_up() {
    // This creates or updates user u2. The feed and profile expectations read the name "Bob" and
    // color "#22c55e" back from here.
    service.control("users", Json{{"id", "u2"}, {"name", "Bob"}, {"name_color", "#22c55e"}});
    // The token is minted for u2, so as_bob acts as that user.
    bob_ = service.token_for("u2");
    log_in();
    // The squad's code is what Bob joins with, which makes the two of them squad mates.
    Json squad = *squad_create(app);
    as_bob("POST", "/api/squad/join", R"({"code":")" + squad["code"].get<std::string>() + R"("})");
    // This reports game Foo since 1700000000, given in seconds. The feed and profile give it back
    // as 1'700'000'000'000 milliseconds.
    as_bob("GET", "/api/squad/events?v=2&feed=1&game=Foo&since=1700000000");
  }

  // This is Bob's bearer token, set only by squad_up. Calling as_bob earlier would send an empty
  // token.
  std::string bob_;
};

// Before any squad the feed is empty and squad is false. After squad_up, Bob's game and his clip
// appear with his user record.
TEST_F(Social, the_feed_gives_players_as_user_game_and_since_and_clips_with_their_author) {
  log_in();
  EXPECT_EQ(loose(*feed_get(app)), loose(R"({"squad":false,"playing":[],"clips":[]})"));

  squad_up();
  std::string id = bob_shares("Clutch");
  Json feed = *feed_get(app);
  EXPECT_EQ(feed["squad"], true);
  ASSERT_EQ(feed["playing"].size(), 1u);
  Json playing = feed["playing"][0];
  EXPECT_EQ(keys(playing), (std::set<std::string>{"user", "game", "since"}));
  // you is false because the app's user is Ace, not Bob.
  EXPECT_EQ(loose(playing["user"]), loose(R"({"id":"u2","name":"Bob","avatar":null,"color":"#22c55e","you":false})"));
  EXPECT_EQ(playing["game"], "Foo");
  EXPECT_EQ(playing["since"], 1'700'000'000'000LL) << "milliseconds";

  ASSERT_EQ(feed["clips"].size(), 1u);
  Json clip = feed["clips"][0];
  EXPECT_EQ(keys(clip), (std::set<std::string>{"id", "title", "game", "created", "views", "url", "video", "thumb",
                                                  "duration", "user", "reactions", "mine"}));
  EXPECT_EQ(clip["id"], id);
  EXPECT_EQ(clip["user"]["name"], "Bob");
  EXPECT_EQ(clip["mine"], false);
  EXPECT_EQ(clip["duration"], 12.5);
  // created is in milliseconds and must lie within a minute of now.
  EXPECT_NEAR(clip["created"].get<double>(), static_cast<double>(now_ms()), 60'000.0);
  // The thumbnail is served where the feed says.
  httplib::Client client("127.0.0.1", service.port());
  std::string thumb = clip["thumb"].get<std::string>();
  // Only the path from "/s/" on is requested, because thumb is an absolute URL.
  auto res = client.Get(thumb.substr(thumb.find("/s/")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "jj");

  // A reaction comes back with the names per kind; the feed then shows it for this user.
  auto reacted = react_share(app, id, "fire");
  ASSERT_TRUE(reacted) << reacted.error();
  // who lists names per kind, with the caller shown as "You". Kinds nobody used still appear as
  // empty lists.
  EXPECT_EQ(loose(*reacted),
            loose(R"({"counts":{"fire":1},"mine":["fire"],"who":{"fire":["You"],"lol":[],"skull":[]}})"));
  Json bob_sees = as_bob("POST", "/api/shares/" + id + "/react", R"({"emoji":"fire"})");
  // "You" comes first in each viewer's list even when that viewer reacted second: Bob sees
  // ["You","Ace"], the app sees ["You","Bob"].
  EXPECT_EQ(loose(bob_sees["who"]["fire"]), loose(R"(["You","Ace"])"));
  EXPECT_EQ(loose((*feed_get(app))["clips"][0]["reactions"]["who"]["fire"]), loose(R"(["You","Bob"])"));
}

// Bob reports 30 recent and 90 total minutes of Foo. The month board shows 30 and the all board
// shows 90, while u1's hidden play time comes back as null minutes.
TEST_F(Social, leaderboard_rows_name_their_member_and_hide_private_play_time) {
  squad_up();
  bob_shares("Clutch");
  as_bob("POST", "/api/playtime", R"({"games":[{"game":"Foo","recent_min":30,"total_min":90}]})");
  service.control("users", Json{{"id", "u1"}, {"playtime_hidden", true}});
  struct Case {
    const char* period;
    int bob_minutes;
  };
  // In both periods the rows are expected with Ace first and Bob second.
  for (const Case& c : {Case{"month", 30}, Case{"all", 90}}) {
    SCOPED_TRACE(c.period);
    Json board = *squad_leaderboard(app, c.period);
    EXPECT_EQ(board["squad"], true);
    ASSERT_EQ(board["rows"].size(), 2u);
    Json ace = board["rows"][0];
    Json bob = board["rows"][1];
    EXPECT_EQ(keys(bob), (std::set<std::string>{"user", "shared", "reactions", "minutes"}));
    EXPECT_EQ(ace["user"]["you"], true);
    EXPECT_TRUE(ace["minutes"].is_null()) << "Ace keeps his play time private";
    EXPECT_EQ(bob["user"]["name"], "Bob");
    EXPECT_EQ(bob["shared"], 1);
    EXPECT_EQ(bob["minutes"], c.bob_minutes);
  }
}

TEST_F(Social, a_profile_has_what_its_page_shows_unless_it_is_turned_off) {
  squad_up();
  std::string id = bob_shares("Clutch");
  as_bob("POST", "/api/playtime",
         R"({"games":[{"game":"Bar","recent_min":0,"total_min":10},{"game":"Foo","recent_min":30,"total_min":90}]})");
  ASSERT_TRUE(react_share(app, id, "lol"));
  Json profile = *user_profile(app, "u2");
  EXPECT_EQ(keys(profile), (std::set<std::string>{"id", "name", "avatar", "color", "you", "hidden", "playing",
                                                     "online", "squad_mate", "stats", "profile_url", "badges", "clips",
                                                     "games"}));
  EXPECT_EQ(profile["you"], false);
  EXPECT_EQ(profile["squad_mate"], true);
  EXPECT_EQ(profile["online"], true);
  EXPECT_EQ(loose(profile["playing"]), loose(R"({"game":"Foo","since":1700000000000})"));
  // play_min 100 is the sum of the totals, 10 + 90. reactions 1 is the app's lol reaction, and
  // views stay 0 because nobody opened the clip.
  EXPECT_EQ(loose(profile["stats"]), loose(R"({"clips":1,"views":0,"reactions":1,"play_min":100})"));
  // Foo (90) comes back before Bar (10), the reverse of the order sent.
  EXPECT_EQ(loose(profile["games"]),
            loose(R"([{"game":"Foo","total_min":90,"recent_min":30},{"game":"Bar","total_min":10,"recent_min":0}])"));
  ASSERT_EQ(profile["clips"].size(), 1u);
  EXPECT_EQ(profile["clips"][0]["id"], id);

  Json own = *user_profile(app, "u1");
  EXPECT_EQ(own["you"], true);
  // squad_mate is false for one's own profile, even while in a squad.
  EXPECT_EQ(own["squad_mate"], false);

  service.control("users", Json{{"id", "u2"}, {"profile_hidden", true}});
  // A hidden profile keeps only identity and presence, with playing set to null and hidden true.
  // Stats, clips, games, badges and profile_url are left out.
  EXPECT_EQ(loose(*user_profile(app, "u2")),
            loose(R"({"id":"u2","name":"Bob","avatar":null,"color":"#22c55e","you":false,"hidden":true,)"
                  R"("playing":null,"online":true,"squad_mate":true})"));
  // An unknown id gives a successful null, not an error.
  EXPECT_TRUE(user_profile(app, "u9")->is_null()) << "nobody by that id";
}

TEST_F(Social, a_link_name_or_a_pin_answers_with_the_changed_share) {
  log_in();
  // A pin_limit of 1 makes the second pin below fail, with the limit in its message.
  service.control("users", Json{{"id", "u1"}, {"pin_limit", 1}});
  for (const char* title : {"One", "Two"}) {
    // No thumb_size is given, so only the video upload follows.
    Json created = *account_api(app, "POST", "/api/shares", Json{{"size", 3}, {"title", title}});
    put_upload(created["upload"].get<std::string>(), "abc");
    ASSERT_TRUE(account_api(app, "POST", "/api/shares/" + created["id"].get<std::string>() + "/done", nullptr));
  }
  Json list = parse(*account_shares(app));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "Two") << "newest first";
  // list[1] is "One", the older share; the steps below rename and pin it.
  Json share = list[1];
  const std::string path = "/api/shares/" + share["id"].get<std::string>();

  Json named = *account_api(app, "PUT", path + "/slug", Json{{"slug", "ace-one"}});
  EXPECT_EQ(named["id"], share["id"]);
  EXPECT_EQ(named["slug"], "ace-one");
  EXPECT_EQ(named["url"], service.base() + "/c/ace-one") << "the link follows its name";
  EXPECT_EQ(named["title"], "One") << "the whole share";
  // An empty slug removes the name, and url returns to the address the share had before naming.
  Json unnamed = *account_api(app, "PUT", path + "/slug", Json{{"slug", ""}});
  EXPECT_TRUE(unnamed.contains("slug") && unnamed["slug"].is_null()) << "merged into a row, it takes the name away";
  EXPECT_EQ(unnamed["url"], share["url"]);

  Json pinned = *account_api(app, "PUT", path + "/pin", Json{{"pinned", true}});
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_TRUE(pinned["expires"].is_null()) << "a pinned clip is kept until unpinned";
  EXPECT_EQ(pinned["title"], "One");
  // A second pin goes over the limit of one. The error text carries that limit.
  EXPECT_EQ(account_api(app, "PUT", "/api/shares/" + list[0]["id"].get<std::string>() + "/pin", Json{{"pinned", true}})
                .error(),
            "You can pin 1 clips");
  Json unpinned = *account_api(app, "PUT", path + "/pin", Json{{"pinned", false}});
  EXPECT_EQ(unpinned["pinned"], false);
  // Unpinning restores the expiry the share had before it was pinned.
  EXPECT_EQ(unpinned["expires"], share["expires"]);
}

TEST_F(Social, administrators_see_report_items_and_a_log_of_entries) {
  squad_up();
  std::string id = bob_shares("Clutch");
  // Bob names his clip so that the report item can show the slug "bob-clutch".
  as_bob("PUT", "/api/shares/" + id + "/slug", R"({"slug":"bob-clutch"})");
  // u1 becomes an administrator here, which allows the admin commands below.
  service.control("users", Json{{"id", "u1"}, {"admin", true}});
  ASSERT_TRUE(report_share(app, id, "hate", "rude"));
  // Reporting the user makes a profile item; the note may be empty.
  ASSERT_TRUE(account_api(app, "POST", "/api/users/u2/report", Json{{"reason", "name"}, {"note", ""}}));

  Json items = *admin_reports(app);
  ASSERT_EQ(items.size(), 2u);
  // The items come as the clip first, then the profile.
  Json clip = items[0];
  EXPECT_EQ(keys(clip), (std::set<std::string>{"id", "kind", "url", "thumb", "title", "owner", "slug", "reports"}));
  EXPECT_EQ(clip["id"], id);
  EXPECT_EQ(clip["kind"], "clip");
  EXPECT_EQ(loose(clip["owner"]), loose(R"({"id":"u2","name":"Bob","has_banner":false,"banned":false})"));
  EXPECT_EQ(clip["slug"], "bob-clutch");
  ASSERT_EQ(clip["reports"].size(), 1u);
  EXPECT_EQ(keys(clip["reports"][0]), (std::set<std::string>{"label", "note", "created", "from_app"}));
  // The reason code "hate" comes back as the label "Hate".
  EXPECT_EQ(clip["reports"][0]["label"], "Hate");
  EXPECT_EQ(clip["reports"][0]["note"], "rude");
  EXPECT_EQ(clip["reports"][0]["from_app"], true);
  Json profile = items[1];
  EXPECT_EQ(profile["kind"], "profile");
  EXPECT_EQ(profile["title"], "Bob");
  // The reason "name" maps to this longer label.
  EXPECT_EQ(profile["reports"][0]["label"], "Bad link name, name or banner");
  // The administrator's open_reports counts both open items.
  EXPECT_EQ((*account_api(app, "GET", "/api/me", nullptr))["open_reports"], 2);

  // Moderating the profile's owner and keeping both items.
  ASSERT_TRUE(account_api(app, "POST", "/api/admin/users/u2/moderate",
                          Json{{"remove_banner", true}, {"reset_links", true}, {"ban", true}}));
  // Keeping a report closes its item. Once both are kept the list is empty, and keeping one again
  // fails with the message checked below.
  ASSERT_TRUE(admin_keep_report(app, profile["id"].get<std::string>()));
  ASSERT_TRUE(admin_keep_report(app, id));
  EXPECT_EQ(json::dump_compact(*admin_reports(app)), "[]");
  EXPECT_EQ(admin_keep_report(app, id).error(), "That report is closed already");
  Json bob = as_bob("GET", "/api/me");
  // The ban from the moderate call shows for Bob as custom_banned.
  EXPECT_EQ(bob["custom_banned"], true);

  Json log = *account_api(app, "GET", "/api/admin/log", nullptr);
  // Entries come newest first. The first names its target by id and name, the acting administrator
  // by name only, and the clip title as detail.
  ASSERT_EQ(log.size(), 3u);
  Json newest = log[0];
  EXPECT_EQ(keys(newest), (std::set<std::string>{"id", "created", "action", "target", "detail", "admin"}));
  EXPECT_EQ(loose(newest["target"]), loose(R"({"id":"u2","name":"Bob"})"));
  EXPECT_EQ(loose(newest["admin"]), loose(R"({"name":"Ace"})"));
  EXPECT_EQ(newest["detail"], "Clutch");

  // The users' list says which app each was last seen with.
  Json users = *admin_users(app);
  // The version is the part of the User-Agent after the slash, as sent by as_bob.
  EXPECT_EQ(users[1]["app_version"], "0.9.2");
  EXPECT_NEAR(users[1]["last_seen"].get<double>(), static_cast<double>(now_ms()), 60'000.0);

  // Settings carry every switch and list, with the built-in lists; the announcement reaches every account.
  Json settings = *account_api(app, "GET", "/api/admin/settings", nullptr);
  EXPECT_EQ(keys(settings), (std::set<std::string>{"announcement_on", "announcement", "signups_open", "sharing_open",
                                                      "blocked_anywhere", "blocked_whole", "reserved_names",
                                                      "blocked_defaults"}));
  settings["announcement_on"] = true;
  settings["announcement"] = "Maintenance at 22:00";
  // The PUT answers with the stored settings, which must equal what was sent.
  EXPECT_EQ(loose(*account_api(app, "PUT", "/api/admin/settings", settings)), loose(settings));
  // After the PUT, Bob's own account view carries the announcement text.
  EXPECT_EQ(as_bob("GET", "/api/me")["announcement"], "Maintenance at 22:00");
}

}  // namespace
}  // namespace zembra::testing
