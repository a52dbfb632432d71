// A clip someone shared, saved into the library from the contract service's share site: naming, filing, the
// refusals, broken and stalled transfers, redirects, and two downloads of one share at once.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "clips/share_commands.h"
#include "common/files.h"
#include "core/busy_jobs.h"
#include "core/clip_store.h"
#include "online/download.h"
#include "online/service.h"
#include "online_test_env.h"
#include "share_test_env.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Unwraps without a check, so the text must parse.
Json parse(std::string_view text) { return *json::parse_text(text); }

class Download : public OnlineTest {
 protected:
  // Creates the data folder and loads the clip store into the app state before each test, so
  // downloads can record clips and games.json.
  void SetUp() override {
    OnlineTest::SetUp();
    fs::create_directories(fixture.state.data_dir);
    fixture.state.clips.set(load_clip_store(fixture.state.data_dir));
  }

  // The clips folder is whatever output folder the settings name, read afresh on each call.
  fs::path clips() { return fixture.state.settings.copy().output_dir; }

  // Serves the bytes on the share site at /s/NAME; returns the address.
  std::string host(const std::string& name, const std::string& bytes) {
    // Puts the bytes on the fake service through its /_fake/files/s/ route, which then serves them
    // at /s/NAME.
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Put("/_fake/files/s/" + name, bytes, "application/octet-stream");
    EXPECT_TRUE(res && res->status == 200);
    return share_prefix() + name;
  }

  // Every file under the clips folder, by its path below it.
  std::vector<std::string> files_in_clips() {
    std::vector<std::string> out;
    if (!fs::exists(clips())) return out;
    // Walks recursively so that files in game subfolders count.
    for (const auto& e : fs::recursive_directory_iterator(clips())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), clips()).string());
    }
    // Sorting is byte-wise, so "Ace 1v5 (from Bob) 2.mp4" comes before "Ace 1v5 (from Bob).mp4",
    // since a space sorts before a dot.
    std::sort(out.begin(), out.end());
    return out;
  }

  void set_game_folders(bool on) {
    // Turns filing into per-game subfolders on or off for later downloads.
    fixture.state.settings.with_locked([&](Settings& s) { s.game_folders = on; });
  }
};

// In tests the share site is the service's own /s/ path. share_site_address keeps only addresses
// under it, refusing "/s" without its slash and any other host.
TEST_F(Download, the_share_site_is_under_the_service_in_tests) {
  EXPECT_EQ(share_prefix(), service.base() + "/s/");
  EXPECT_EQ(share_site_address(service.base() + "/s/x"), service.base() + "/s/x");
  EXPECT_EQ(share_site_address(service.base() + "/s"), std::nullopt);
  EXPECT_EQ(share_site_address("https://example.com/s/x"), std::nullopt);
}

TEST_F(Download, a_shared_clip_is_named_after_its_title_and_sharer_and_filed_by_its_game) {
  const std::string bytes = known_bytes(300'000, 4);
  std::string url = host("clip-1", bytes);
  set_game_folders(false);
  // The colon in "Ace: 1v5" is dropped from the name, and " (from Bob)" is added.
  auto first = download_shared_clip_command(app, url, "Ace: 1v5", std::nullopt, "Bob");
  ASSERT_TRUE(first) << first.error();
  Json clip = parse(*first);
  EXPECT_EQ(clip["name"], "Ace 1v5 (from Bob)");
  EXPECT_EQ(clip["path"], (clips() / "Ace 1v5 (from Bob).mp4").string());
  EXPECT_EQ(clip["game"], nullptr);
  EXPECT_EQ(files::read_file(clips() / "Ace 1v5 (from Bob).mp4"), bytes);

  // The same title again gets " 2", then " 3", before the extension, so no file is overwritten.
  ASSERT_TRUE(download_shared_clip_command(app, url, "Ace: 1v5", std::nullopt, "Bob"));
  ASSERT_TRUE(download_shared_clip_command(app, url, "Ace: 1v5", std::nullopt, "Bob"));
  set_game_folders(true);
  // With game folders on, the clip goes into a folder named after the game, and games.json maps
  // the file name to that game.
  auto filed = download_shared_clip_command(app, url, "Clutch", "Counter-Strike 2", "Bob");
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(parse(*filed)["game"], "Counter-Strike 2");
  EXPECT_EQ(files_in_clips(), (std::vector<std::string>{"Ace 1v5 (from Bob) 2.mp4", "Ace 1v5 (from Bob) 3.mp4",
                                                         "Ace 1v5 (from Bob).mp4",
                                                         "Counter-Strike 2/Clutch (from Bob).mp4"}));
  auto games = files::read_file(fixture.state.data_dir / "games.json");
  ASSERT_TRUE(games);
  EXPECT_NE(games->find(R"("Clutch (from Bob).mp4":"Counter-Strike 2")"), std::string::npos) << *games;

  int moved = 0;
  // Counts "clips-moved" events with a null payload: one for each of the four successful
  // downloads.
  for (const auto& e : fixture.desktop.events()) moved += e.name == "clips-moved" && e.payload == "null";
  EXPECT_EQ(moved, 4);
  // Every download has released its busy-job count.
  EXPECT_EQ(busy_jobs().load(), 0);
  // No login is needed, and none is sent.
  for (const auto& r : service.requests("/s/clip-1")) {
    EXPECT_FALSE(r["headers"].contains("authorization"));
    // Share downloads send a fixed user agent and no authorization.
    EXPECT_EQ(r["headers"]["user-agent"], "ZEMBRA/0.9.2");
  }
}

TEST_F(Download, failures_leave_nothing_in_the_clips_folder) {
  std::string url = host("clip-2", known_bytes(100'000, 5));
  // Scripts a 404, a body that breaks off halfway, a redirect to another host, and a 302 without a
  // Location.
  service.script(parse(R"({"path":"/s/missing","status":404,"json":{"error":"Not found"}})"));
  service.script(Json{{"path", "/s/cut"}, {"body", known_bytes(50'000, 6)}, {"half", true}});
  service.script(Json{{"path", "/s/away"}, {"status", 302}, {"body", "a redirect's own body"},
                      {"headers", {{"Location", "https://example.com/s/away"}}}});
  service.script(Json{{"path", "/s/nowhere"}, {"status", 302}, {"body", ""}});
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string prefix = share_prefix();
  const Case cases[] = {
      {"https://example.com/s/clip-2", "Not a Zembra! clip"},
      {prefix.substr(0, prefix.size() - 1), "Not a Zembra! clip"},
      {"http://127.0.0.2" + url.substr(url.find(':', 5)), "Not a Zembra! clip"},
      {prefix + "missing", "Download failed: HTTP status 404 Not Found for url (" + prefix + "missing)"},
      {prefix + "cut", "Download failed: the download broke off before its end"},
      {prefix + "away", "Download failed: the share site sent the download to an address outside it "
                        "(https://example.com/s/away)"},
      {prefix + "nowhere", "Download failed: HTTP status 302 Found for url (" + prefix + "nowhere)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = download_shared_clip_command(app, c.url, "Ace", std::nullopt, "Bob");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // After each failure, neither the file nor a .part piece stays.
    EXPECT_EQ(files_in_clips(), std::vector<std::string>{}) << "no file, no .part";
    EXPECT_EQ(busy_jobs().load(), 0);
  }
}

// What the share site is asked for, by request target, since the log was last cleared.
std::vector<std::string> fetched(OnlineService& service) {
  // Lists request targets in the order the service saw them.
  std::vector<std::string> targets;
  for (const auto& r : service.requests()) targets.push_back(r["target"]);
  return targets;
}

// Dot segments, percent-encoded ones in either case too, are resolved before the address is
// judged. "x/../clip-3" fetches /s/clip-3, while "x/../../api/me" leaves /s/ and is refused before
// any request.
TEST_F(Download, an_address_is_judged_and_fetched_with_its_dot_segments_resolved) {
  set_game_folders(false);
  const std::string bytes = known_bytes(5'000, 12);
  host("clip-3", bytes);
  struct Case {
    std::string tail;                     // after the share prefix
    std::optional<std::string> fetched;   // the target the share site is asked for; none: refused
  };
  const Case cases[] = {
      {"clip-3", "/s/clip-3"},
      {"./clip-3", "/s/clip-3"},
      {"x/../clip-3", "/s/clip-3"},
      {"%2E/clip-3", "/s/clip-3"},
      {"x/%2e%2E/clip-3", "/s/clip-3"},
      {"../api/me", std::nullopt},
      {"%2e%2e/api/me", std::nullopt},
      {".%2E/api/me", std::nullopt},
      {"%2E./api/me", std::nullopt},
      {"x/../../api/me", std::nullopt},
      {"../../../api/me", std::nullopt},  // climbs above the root, which stops it there
      // A server that reads an encoded slash or a backslash as "/" would climb here too.
      {"..%2fapi/me", std::nullopt},
      {"..%5Capi/me", std::nullopt},
      {"..\\api/me", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    service.clear_requests();
    auto reply = download_shared_clip_command(app, share_prefix() + c.tail, "Ace", std::nullopt, "Bob");
    if (c.fetched) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(files::read_file(parse(*reply)["path"].get<std::string>()), bytes);
      EXPECT_EQ(fetched(service), std::vector<std::string>{*c.fetched});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Not a Zembra! clip");
      EXPECT_EQ(fetched(service), std::vector<std::string>{});
    }
  }

  // A redirect is judged the same way.
  const std::string prefix = share_prefix();
  const std::pair<std::string, bool> redirects[] = {
      {"./clip-3", true}, {"%2e%2e/api/me", false}, {prefix + ".%2E/api/me", false}, {prefix + "..%2Fapi", false}};
  for (const auto& [location, followed] : redirects) {
    SCOPED_TRACE(location);
    service.script(Json{{"path", "/s/hop"}, {"status", 302}, {"body", ""}, {"headers", {{"Location", location}}}});
    service.clear_requests();
    auto reply = download_shared_clip_command(app, prefix + "hop", "Ace", std::nullopt, "Bob");
    if (followed) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(fetched(service), (std::vector<std::string>{"/s/hop", "/s/clip-3"}));
    } else {
      ASSERT_FALSE(reply);
      // The error quotes the Location exactly as the site sent it.
      EXPECT_EQ(reply.error(),
                "Download failed: the share site sent the download to an address outside it (" + location + ")");
      // Only the redirecting request is made.
      EXPECT_EQ(fetched(service), std::vector<std::string>{"/s/hop"});
    }
  }
}

TEST_F(Download, a_download_far_larger_than_the_accounts_largest_clip_is_refused_and_removed) {
  // The account's largest clip is set to 100000 bytes. The cases keep 300000 and refuse 300001, so
  // the allowed size is three times that.
  service.control("users", Json{{"id", "u1"}, {"max_clip", 100'000}});
  log_in();
  struct Case {
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {{300'000, true}, {300'001, false}, {5'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each size gets its own share name, so every case fetches its own file.
    std::string url = host("big-" + std::to_string(c.size), known_bytes(c.size, 10));
    auto reply = download_shared_clip_command(app, url, "Big " + std::to_string(c.size), std::nullopt, "Bob");
    if (c.kept) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(parse(*reply)["size"], c.size);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Download failed: the file is larger than 300000 bytes");
    }
    EXPECT_EQ(busy_jobs().load(), 0);
  }
  // Only the kept download remains; the refused ones leave no part files behind.
  EXPECT_EQ(files_in_clips(), std::vector<std::string>{"Big 300000 (from Bob).mp4"}) << "no part file stays";
  // A refusal for size leaves the login in place.
  EXPECT_TRUE(fixture.state.token.copy());
}

TEST_F(Download, characters_that_turn_text_around_or_show_nothing_are_dropped_from_the_name) {
  set_game_folders(false);
  std::string url = host("bidi", known_bytes(1000, 11));
  struct Case {
    std::string title;
    std::string from;
    std::string file;
  };
  const Case cases[] = {
      {"Ace\u202Egnp.exe", "Bob", "Acegnp.exe (from Bob).mp4"},
      {"\u2067Clutch\u2069", "\u200FBob\u200E", "Clutch (from Bob).mp4"},
      {"\u202A\u202B\u202C\u202D\u2066\u2068\u061CWin", "Eve", "Win (from Eve).mp4"},
      {"\u05E9\u05DC\u05D5\u05DD", "Dan", "\u05E9\u05DC\u05D5\u05DD (from Dan).mp4"},  // right-to-left letters stay
      // Characters that show nothing go too; those of an emoji stay.
      {"\u200BAce\u2060\u00AD", "\uFEFFBob\u3164", "Ace (from Bob).mp4"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "Fay",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 (from Fay).mp4"},
      // A title or a sharer that draws nothing leaves nothing, as an empty one does; a selector stays only on an
      // emoji.
      {"\u2800 \U0001D159", "Gus", "(from Gus).mp4"},
      {"Duel", "\u2800", "Duel (from ).mp4"},
      {"\u2800Ra\uFE0Fid\uFE0E\u2800", " \u2800Hal\uFE0F", "Raid (from Hal).mp4"},
      {"\u2764\uFE0F GG", "Ivy", "\u2764\uFE0F GG (from Ivy).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reply = download_shared_clip_command(app, url, c.title, std::nullopt, c.from);
    ASSERT_TRUE(reply) << reply.error();
    // All ten names differ, so none gets a numbering suffix.
    EXPECT_EQ(parse(*reply)["path"], (clips() / c.file).string());
  }
}

TEST_F(Download, redirects_are_followed_on_the_share_site_five_times_at_most) {
  const std::string bytes = known_bytes(20'000, 7);
  host("final", bytes);
  // /s/hop1 -> /s/hop2 -> ... -> /s/hop6 -> /s/final, relative and absolute in turn.
  for (int i = 1; i <= 6; ++i) {
    // Six scripted redirects: odd hops give a bare name, resolved against the current address, and
    // even hops an absolute one. hop3 answers 307 rather than 302.
    std::string next = i == 6 ? "final" : "hop" + std::to_string(i + 1);
    std::string location = i % 2 ? next : share_prefix() + next;
    service.script(Json{{"path", "/s/hop" + std::to_string(i)}, {"status", i == 3 ? 307 : 302}, {"body", "moved"},
                        {"headers", {{"Location", location}}}});
  }
  fs::path target = fixture.dir.path() / "five.mp4";
  // From hop2 the chain takes five redirects (hop2 through hop6, then final), the most allowed.
  ASSERT_TRUE(download_to_file(share_prefix() + "hop2", target));
  EXPECT_EQ(files::read_file(target), bytes);
  // From hop1 it takes six, which is refused, and no file is created.
  auto six = download_to_file(share_prefix() + "hop1", fixture.dir.path() / "six.mp4");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "too many redirects (more than 5)");
  EXPECT_FALSE(fs::exists(fixture.dir.path() / "six.mp4"));
}

TEST_F(Download, a_finished_download_replaces_its_target_only_once_it_is_whole) {
  fs::path target = fixture.dir.path() / "angle.mp4";
  write_bytes(target, "old");
  service.script(Json{{"path", "/s/cut"}, {"body", known_bytes(50'000, 6)}, {"half", true}});
  // A broken download leaves the old content in place; a whole one replaces it, and no .part file
  // remains either way.
  EXPECT_FALSE(download_to_file(share_prefix() + "cut", target));
  EXPECT_EQ(files::read_file(target), "old");
  std::string bytes = known_bytes(70'000, 8);
  ASSERT_TRUE(download_to_file(host("angle", bytes), target));
  EXPECT_EQ(files::read_file(target), bytes);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fixture.dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); }), 0);
}

TEST_F(Download, two_downloads_of_one_share_at_once_give_two_whole_files) {
  const std::string bytes = known_bytes(2'000'000, 9);
  std::string url = host("both", bytes);
  // The share site answers both only after a while, so the two run side by side.
  service.script(parse(R"({"path":"/s/both","delay":0.5})"));
  // Both start as failures, so a thread that never assigned its result fails the test.
  Result<std::string> a = fail("not run"), b = fail("not run");
  std::thread first([&] { a = download_shared_clip_command(app, url, "Ace", std::nullopt, "Bob"); });
  std::thread second([&] { b = download_shared_clip_command(app, url, "Ace", std::nullopt, "Bob"); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The two get distinct names, " 2" for the second, and both files hold the full bytes.
  EXPECT_NE(parse(*a)["path"], parse(*b)["path"]);
  EXPECT_EQ(files_in_clips(), (std::vector<std::string>{"Ace (from Bob) 2.mp4", "Ace (from Bob).mp4"}));
  EXPECT_EQ(files::read_file(clips() / "Ace (from Bob).mp4"), bytes);
  EXPECT_EQ(files::read_file(clips() / "Ace (from Bob) 2.mp4"), bytes);
}

TEST_F(Download, a_share_site_that_goes_silent_is_abandoned) {
  // The service holds the reply open. The one-second limit passed to download_to_file ends the
  // wait and leaves no target file.
  service.script(parse(R"({"path":"/s/silent","hang":true})"));
  fs::path target = fixture.dir.path() / "silent.mp4";
  auto got = download_to_file(share_prefix() + "silent", target, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(target));
  // Ends the hang scripted above on the service's side.
  service.control("release");
}

}  // namespace
}  // namespace zembra::testing
