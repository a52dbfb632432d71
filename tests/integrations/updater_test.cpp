/*
 * Exercises the updater against fakes: first the pure helpers for versions, addresses, the
 * manifest and the summary, then checking, downloading and installing through the commands, the
 * background check loop, the forced update, copies that cannot update themselves, packages that
 * failed, the version bound by the signature, clean-up during an install and a large streamed
 * package. The UpdaterTest fixture lays out an install folder with versions/0.9.2 and a relative
 * current link, and serves a signed 0.9.3 from FakeUpdateService. Its Updaters replace each
 * service with a lambda over fixture fields and all share one UpdateState, so what one finds or
 * downloads the next sees. The wait service records each period and ends a loop when keep_waiting
 * returns false; restarts are only recorded, so a loop carries on after an install.
 */
#include "integrations/updater.h"

#include <malloc.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/busy_jobs.h"
#include "core/events.h"
#include "fakes/app_fixture.h"
#include "integrations/test_log.h"
#include "integrations/update_commands.h"
#include "integrations/update_support.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::make_package;
using testing::manifest_json;
using testing::tar_program;

// The configured endpoint; every Updater the fixture builds asks here first.
const std::string kManifestUrl = "https://updates.zembra.test/updates/latest.json";
// The package address manifests name by default; offer can put a package under another.
const std::string kPackageUrl = "https://updates.zembra.test/zembra-0.9.3.tar.gz";

// Counts matches that may overlap, since the search resumes one past each hit. Tests compare
// counts before and after an action because the test log also holds lines from earlier tests.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An installed 0.9.2 (<dir>/install), a service offering a signed 0.9.3, and the updater's seams recording what
// it asks for.
class UpdaterTest : public ::testing::Test {
 public:
  // Builds what an installed 0.9.2 leaves: a version folder with its program, and `current`
  // pointing at it.
  UpdaterTest() {
    (void)testing::test_log_folder();
    fs::create_directories(fx.state.data_dir);
    fs::create_directories(root / "versions" / "0.9.2" / "bin");
    EXPECT_TRUE(files::write_file_atomic(root / "versions" / "0.9.2" / "bin" / "zembra", "old").has_value());
    // A relative target, so current() reads back "versions/0.9.2" and installs are checked by that
    // text.
    fs::create_directory_symlink("versions/0.9.2", root / "current");
    // Each test starts with a signed 0.9.3 on offer; tests wanting something else call offer
    // again.
    offer("0.9.3", package);
    // The forced-update flag outlives each test, so a value left set must not leak into the next.
    forced_update_started().store(false);
  }
  // Ends a clip job a test left open, so it cannot make later checks see a busy user.
  ~UpdaterTest() override { busy.reset(); }

  // The maker signs a release naming its version in the trusted comment.
  void offer(const std::string& version, const std::string& bytes, std::optional<std::string> notes = "Faster saves",
             const std::string& url = kPackageUrl) {
    // Both manifest and package are replaced; the trusted comment names the version, which the
    // download requires.
    service.serve(kManifestUrl, 200, manifest_json(version, notes, url, signer.sign(bytes, true, "zembra " + version)));
    service.serve(url, 200, bytes);
  }

  Updater updater() {
    // Every Updater points at the fixture's state, so one built in a test and one built inside a
    // callback work on the same stored update and package.
    Updater u{fx.app, {}, {}, {}, &state};
    u.config.endpoint = kManifestUrl;
    u.config.public_key = testing::test_update_key();
    u.config.running_version = "0.9.2";
    u.services.get = service.get();
    // on_wait runs first, under the mutex, to change things between waits; keep_waiting returning
    // false is how a test ends the check loop or the forced task.
    u.services.wait = [this](seconds period) {
      std::lock_guard guard(mutex);
      waits.push_back(period);
      if (on_wait) on_wait(waits);
      return keep_waiting(waits);
    };
    u.services.running_games = [this] {
      std::lock_guard guard(mutex);
      return games;
    };
    u.services.main_window = [this] { return fx.desktop.window_view("main"); };
    // Reports whether the replay was on and switches it off in one step; start_replay switches it
    // back on. Counting both tells a stop left in place from one undone.
    u.services.stop_replay = [this] {
      ++replay_stops;
      return replay_wanted.exchange(false);
    };
    u.services.start_replay = [this] {
      ++replay_starts;
      replay_wanted = true;
    };
    // A set error wins over any path; with neither set, the fixture's own install folder is used.
    u.services.install_root = [this]() -> Result<fs::path> {
      if (install_root_error) return fail(*install_root_error);
      return install_root.value_or(root);
    };
    // Only recorded, never carried out, so restarts() shows the program path the updater chose.
    u.services.restart = [this](const fs::path& program) -> Result<void> {
      std::lock_guard guard(mutex);
      restarted.push_back(program);
      return {};
    };
    return u;
  }

  std::vector<std::string> event_payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : fx.desktop.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Reads the link text itself, not its resolved target.
  std::string current() { return fs::read_symlink(root / "current").string(); }
  // Written by a successful automatic or forced install with the new version's number; an install
  // from the button leaves none.
  fs::path marker() { return fx.state.data_dir / "auto-updated"; }
  std::vector<fs::path> restarts() {
    std::lock_guard guard(mutex);
    return restarted;
  }

  testing::AppFixture fx;
  fs::path root = fx.dir / "install";
  UpdateState state;
  testing::TestSigner signer;
  testing::FakeUpdateService service;
  std::string package = make_package({tar_program("#!/bin/sh\necho 0.9.3\n")});
  // Signed and whole, but its program fails at start on this computer.
  std::string failing = make_package({tar_program("#!/bin/sh\nexit 1\n")});
  const std::string failing_error =
      "Install failed: the new version did not start on this computer (it ended with status 1), so this version "
      "stays installed";

  std::mutex mutex;
  std::vector<seconds> waits;
  std::function<void(const std::vector<seconds>&)> on_wait;
  // By default a loop ends after 200 waits, so a test that leaves it unset still finishes.
  std::function<bool(const std::vector<seconds>&)> keep_waiting = [](const auto& w) { return w.size() < 200; };
  std::vector<std::string> games;
  // Starts on, as a replay running when an update arrives.
  std::atomic<bool> replay_wanted{true};
  std::atomic<int> replay_stops{0};
  std::atomic<int> replay_starts{0};
  std::optional<std::string> install_root_error;
  std::optional<fs::path> install_root;  // another root than `root`
  std::vector<fs::path> restarted;
  // A held BusyJob stands for a clip being saved; emplace starts one and reset ends it.
  std::optional<BusyJob> busy;
};

// ---- Versions, addresses and the manifest ----

TEST(UpdateVersions, only_a_strictly_newer_version_by_its_numbers_is_an_update) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  // Only plain dotted numbers can be newer: a prefix, suffix, leading space, empty part or
  // trailing dot makes a candidate not newer, as does a part too large to read. Parts compare as
  // numbers, so 0.10.0 beats 0.9.2, and an extra nonzero part makes a version newer.
  for (const auto& c : std::vector<Case>{{"0.9.3", true},   {"0.9.2", false}, {"0.9.1", false}, {"0.10.0", true},
                                         {"1.0", true},     {"0.9.2.0", false}, {"0.9.2.1", true}, {"0.9", false},
                                         {"v0.9.3", false}, {"0.9.3-beta", false}, {"", false}, {"0..3", false},
                                         {"0.9.", false},   {" 0.9.3", false}, {"99999999999999999999.0", false}}) {
    EXPECT_EQ(version_is_newer(c.candidate, "0.9.2"), c.newer) << c.candidate;
  }
  EXPECT_FALSE(version_is_newer("1.0", "1.0.0"));
}

TEST(UpdateVersions, packages_come_over_https_or_in_test_builds_from_this_machine) {
  struct Case {
    const char* url;
    bool allowed;
    bool loopback_allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"https://cdn.zembra.app/zembra-0.9.3.tar.gz", true, true},
           {"http://cdn.zembra.app/zembra-0.9.3.tar.gz", false, false},
           {"http://127.0.0.1:8123/p.tar.gz", false, true},
           {"http://localhost/p.tar.gz", false, true},
           {"http://[::1]:8123/p.tar.gz", false, true},
           {"http://127.0.0.1@evil.example/p.tar.gz", false, false},
           {"http://127.0.0.1:80@evil.example/p.tar.gz", false, false},
           {"http://127.0.0.1.evil.example/p.tar.gz", false, false},
           {"http://localhostevil/p", false, false},
           {"HTTPS://cdn.zembra.app/p", false, false},
           {"ftp://127.0.0.1/p", false, false},
           {"https://", false, false},
       }) {
    EXPECT_EQ(update_url_allowed(c.url, false), c.allowed) << c.url;
    EXPECT_EQ(update_url_allowed(c.url, true), c.loopback_allowed) << c.url;
  }
}

TEST(UpdateVersions, the_manifest_is_read_strictly) {
  testing::TestSigner signer;
  // The signature text is only carried through here, so one over any bytes will do.
  std::string signature = signer.sign("x");
  auto good = read_update_manifest(manifest_json("0.9.3", "Notes\nMore", kPackageUrl, signature), "0.9.2", false);
  ASSERT_TRUE(good.has_value()) << good.error();
  // A newer version yields the update, with its notes kept verbatim, line breaks included.
  EXPECT_EQ(**good, (Update{"0.9.3", "Notes\nMore", kPackageUrl, signature}));

  auto no_notes = read_update_manifest(manifest_json("0.9.3", std::nullopt, kPackageUrl, signature), "0.9.2", false);
  ASSERT_TRUE(no_notes.has_value());
  EXPECT_EQ((*no_notes)->notes, std::nullopt);
  // The running version itself reads fine but gives no update: an empty optional inside a success.
  auto same = read_update_manifest(manifest_json("0.9.2", "x", kPackageUrl, signature), "0.9.2", false);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, std::nullopt);
  // Nothing newer: what the rest says does not matter.
  EXPECT_TRUE(read_update_manifest(R"({"version":"0.9.1"})", "0.9.2", false).has_value());

  const std::string prefix = "the update manifest could not be read: ";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each error begins with the shared prefix; an empty expected part checks only the prefix. A
  // case with several problems fails on the one listed, so a wrong notes type is reported before
  // the empty platforms.
  for (const auto& c : std::vector<Case>{
           {"not json", ""},
           {R"({"notes":"x"})", "missing field `version`"},
           {R"({"version":"0.9.3","version":"0.9.4","platforms":{}})", "duplicate field `version`"},
           {R"({"version":"latest"})", "\"latest\" is not a version"},
           {R"({"version":"0.9.3"})", "missing field `platforms`"},
           {R"({"version":"0.9.3","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"eA=="}}})",
            "it offers no package for linux-x86_64"},
           {R"({"version":"0.9.3","platforms":{"linux-x86_64":{"signature":"eA=="}}})", "missing field `url`"},
           {R"({"version":"0.9.3","platforms":{"linux-x86_64":{"url":"https://a/b"}}})", "missing field `signature`"},
           {R"({"version":"0.9.3","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"eA=="}}})",
            "its package address does not use https"},
           {R"({"version":"0.9.3","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"not base64"}}})",
            "its signature is not base64 text"},
           {R"({"version":"0.9.3","notes":5,"platforms":{}})", "invalid type: integer `5`, expected a string"},
       }) {
    auto read = read_update_manifest(c.text, "0.9.2", false);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().starts_with(prefix + c.error)) << read.error();
  }
}

TEST(UpdateVersions, the_summary_is_written_version_then_notes_then_whether_it_installs_here) {
  // Fields come out in a fixed order, quotes and line breaks in notes are escaped, and a summary
  // built from two values writes can_install as true.
  EXPECT_EQ(write_pending_update(UpdateSummary{"0.9.3", "a \"b\"\nc"}),
            R"({"version":"0.9.3","notes":"a \"b\"\nc","can_install":true})");
  EXPECT_EQ(write_pending_update(UpdateSummary{"0.9.3", std::nullopt, false}),
            R"({"version":"0.9.3","notes":null,"can_install":false})");
  // No pending update is the JSON literal null.
  EXPECT_EQ(write_pending_update(std::nullopt), "null");
}

// ---- Check, download, install through the commands ----

TEST_F(UpdaterTest, a_signed_package_is_installed_and_current_moves) {
  Updater u = updater();
  // The command check returns the summary JSON, sends the same text as the available event, and
  // keeps it as pending.
  auto found = check_for_update(u);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, R"({"version":"0.9.3","notes":"Faster saves","can_install":true})");
  EXPECT_EQ(event_payloads(events::kUpdateAvailable), std::vector<std::string>{*found});
  EXPECT_EQ(pending_update(u), *found);

  // The install re-checks the manifest, downloads, unpacks into versions/0.9.3, moves `current`
  // and hands the program to restart.
  auto installed = install_update(u);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "versions/0.9.3");
  // The restart goes through the link, not through the version folder.
  EXPECT_EQ(restarts(), std::vector<fs::path>{root / "current" / "bin" / "zembra"});
  EXPECT_EQ(files::read_file(root / "current" / "bin" / "zembra").value_or(""), "#!/bin/sh\necho 0.9.3\n");
  // The version that was running is kept after the switch.
  EXPECT_TRUE(fs::exists(root / "versions" / "0.9.2" / "bin" / "zembra"));
  EXPECT_EQ(event_payloads(events::kUpdateProgress), (std::vector<std::string>{"\"downloading\"", "\"installing\""}));
  EXPECT_EQ(replay_stops, 1);
  EXPECT_FALSE(fs::exists(marker())) << "an install the user asked for leaves no marker";
  EXPECT_FALSE(state.downloaded.copy().has_value());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);  // the check, the re-check, the package
  EXPECT_EQ(requests[2].url, kPackageUrl);
  // The package request asks for raw bytes and carries the package size limit.
  EXPECT_EQ(requests[2].accept, "application/octet-stream");
  EXPECT_EQ(requests[2].max_bytes, kMaxPackageBytes);
  auto log = testing::test_log();
  EXPECT_NE(log.find("[updates] downloading 0.9.3"), std::string::npos);
  EXPECT_NE(log.find("[updates] installing 0.9.3"), std::string::npos);
}

TEST_F(UpdaterTest, a_flipped_byte_fails_the_download_and_nothing_changes) {
  std::string flipped = package;
  // XOR with 0x20 changes one bit in the middle of the gzip stream; the signature check rejects
  // it, and neither the version folder nor a .tmp folder is left.
  flipped[flipped.size() / 2] ^= 0x20;
  service.serve(kPackageUrl, 200, flipped);
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());

  auto installed = install_update(u);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "Download failed: the package's signature does not match it");
  EXPECT_EQ(current(), "versions/0.9.2");
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.3"));
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.3.tmp"));
  EXPECT_FALSE(state.downloaded.copy().has_value());
  EXPECT_EQ(replay_stops, 0) << "nothing is installed, so the replay runs on";
  EXPECT_TRUE(restarts().empty());
}

TEST_F(UpdaterTest, download_failures_read_as_the_updater_gives_them) {
  struct Case {
    std::string what;
    std::function<void(UpdaterTest&, Updater&)> arrange;
    std::string error;
  };
  // Each case starts from a fresh offer and no held package, checks, then changes one thing before
  // download_update. A status without a known reason phrase, 499 here, shows as the bare number,
  // while 404 gets its phrase.
  const std::vector<Case> cases = {
      {"not found", [](UpdaterTest& t, Updater&) { t.service.serve(kPackageUrl, 404, "gone"); },
       "Download failed: Download request failed with status: 404 Not Found"},
      {"an unusual status", [](UpdaterTest& t, Updater&) { t.service.serve(kPackageUrl, 299 + 200, ""); },
       "Download failed: Download request failed with status: 499"},
      {"no connection", [](UpdaterTest& t, Updater&) { t.service.unreachable(kPackageUrl); },
       "Download failed: Can't reach the Zembra! server. Check your internet connection."},
      {"over the size limit", [](UpdaterTest&, Updater& u) { u.config.max_package_bytes = 100; },
       "Download failed: the package is larger than 100 bytes"},
      {"signed by another key",
       [](UpdaterTest& t, Updater& u) {
         // Runs after the check, so it replaces the stored update's signature rather than the
         // served manifest. The fixture .minisig with four characters changed carries a key id
         // other than the build key's, and the error names both ids.
         t.state.update.with_locked([](std::optional<Update>& update) {
           update->signature = testing::fixture_bytes("zembra-0.9.3.tar.gz.minisig");
           update->signature.replace(update->signature.find("RUQE"), 4, "RUQF");
         });
         (void)u;
       },
       "Download failed: the package was signed with another key (28AF309FD2428A05, not 28AF309FD2428A04)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer("0.9.3", package);
    // Drops a package held from an earlier case so each case downloads anew.
    state.downloaded.set(std::nullopt);
    Updater u = updater();
    ASSERT_TRUE(check_update(u).has_value());
    c.arrange(*this, u);
    auto downloaded = download_update(u);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), c.error);
    EXPECT_FALSE(state.downloaded.copy().has_value());
  }
}

TEST_F(UpdaterTest, no_update_gives_null_and_clears_the_pending_one) {
  Updater u = updater();
  EXPECT_EQ(pending_update(u), "null");
  ASSERT_TRUE(check_for_update(u).has_value());
  EXPECT_NE(pending_update(u), "null");

  // Offering the running version: the next check finds nothing, clears the pending update and
  // sends no second event.
  offer("0.9.2", package);
  auto none = check_for_update(u);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "null");
  EXPECT_EQ(pending_update(u), "null");
  EXPECT_EQ(event_payloads(events::kUpdateAvailable).size(), 1u);
}

TEST_F(UpdaterTest, a_failed_check_keeps_the_stored_update) {
  Updater u = updater();
  ASSERT_TRUE(check_for_update(u).has_value());
  // A server error fails the check but keeps the earlier finding pending, and the error goes to
  // the log under the [updates] tag.
  service.serve(kManifestUrl, 500, "oops");
  auto failed = check_for_update(u);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not check for updates: the update server answered with status 500 Internal Server Error");
  EXPECT_NE(testing::test_log().find("[updates] " + failed.error()), std::string::npos) << "what failed goes to the log";
  EXPECT_EQ(pending_update(u), R"({"version":"0.9.3","notes":"Faster saves","can_install":true})");
}

TEST_F(UpdaterTest, an_updater_that_cannot_be_built_says_why) {
  struct Case {
    std::string key;
    std::string endpoint;
    std::string error;
  };
  // Each broken setting fails both commands with the same message before any request reaches the
  // service; the second key is text the updater rejects as not a minisign key.
  for (const auto& c : std::vector<Case>{
           {"", kManifestUrl, "This build of Zembra! has no update key"},
           {"bm90IGEga2V5", kManifestUrl, "The update key of this build is not a minisign public key"},
           {testing::test_update_key(), "http://updates.zembra.test/updates/latest.json",
            "The update address of this build does not use https"},
       }) {
    Updater u = updater();
    u.config.public_key = c.key;
    u.config.endpoint = c.endpoint;
    EXPECT_EQ(check_for_update(u).error(), c.error);
    EXPECT_EQ(install_update(u).error(), c.error);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UpdaterTest, install_without_any_update_says_so_without_progress) {
  // An older version on offer is no update; the install says so before any progress event.
  offer("0.9.1", package);
  auto installed = install_update(updater());
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "No update available");
  EXPECT_TRUE(event_payloads(events::kUpdateProgress).empty());
}

TEST_F(UpdaterTest, install_goes_on_with_the_earlier_update_when_the_service_is_gone) {
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());
  // The package is now held in state, so the install can proceed without the service.
  ASSERT_TRUE(download_update(u).has_value());
  service.unreachable(kManifestUrl);
  service.unreachable(kPackageUrl);

  // The re-check fails and is logged, and the install falls back to the update and package already
  // held.
  ASSERT_TRUE(install_update(u).has_value());
  EXPECT_EQ(current(), "versions/0.9.3");
  EXPECT_EQ(service.requests_for(kPackageUrl), 1u) << "the package held is installed without a new download";
  EXPECT_NE(testing::test_log().find("[updates] re-check before install failed, using the earlier one: Can't reach the "
                                     "Zembra! server. Check your internet connection."),
            std::string::npos);
}

TEST_F(UpdaterTest, a_newer_version_found_by_the_recheck_is_the_one_installed) {
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());
  std::string newer = make_package({tar_program("#!/bin/sh\necho 0.9.4\n")});
  // Offered after the first check: the install's re-check sees 0.9.4 and installs it instead of
  // 0.9.3.
  offer("0.9.4", newer);
  ASSERT_TRUE(install_update(u).has_value());
  EXPECT_EQ(current(), "versions/0.9.4");
  EXPECT_TRUE(event_payloads(events::kUpdateAvailable).size() == 1u) << "the re-check sends no event";
}

TEST_F(UpdaterTest, a_failed_install_from_the_button_says_why_and_leaves_the_replay_off) {
  // The failing package's program exits with status 1 when run, so the install refuses it.
  offer("0.9.3", failing);
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());
  auto installed = install_update(u);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), failing_error);
  EXPECT_EQ(current(), "versions/0.9.2") << "current stays on the running version";
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.3"));
  EXPECT_TRUE(restarts().empty());
  // Stopped for the install and, because the user asked for it, not started again afterwards.
  EXPECT_EQ(replay_stops, 1);
  EXPECT_EQ(replay_starts, 0) << "the user who asked sees the failure and turns the replay on again";
  EXPECT_FALSE(replay_wanted);
  EXPECT_FALSE(state.downloaded.copy().has_value()) << "a package taken out is gone";
}

// ---- The check loop ----

TEST_F(UpdaterTest, the_loop_checks_after_20_s_then_hourly) {
  // Nothing newer, so the loop only checks.
  offer("0.9.2", package);
  // An older version folder for the clean-up to remove.
  fs::create_directories(root / "versions" / "0.9.1" / "bin");
  // Ends after the third wait: waits one and two each lead to a check, the third returns false
  // before another, hence two manifest requests.
  keep_waiting = [](const auto& w) { return w.size() < 3; };
  update_check_loop(updater());
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(20), seconds(3600), seconds(3600)}));
  EXPECT_EQ(service.requests_for(kManifestUrl), 2u);
  // Once this version has started, the one before it is no longer kept.
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.1"));
  EXPECT_TRUE(fs::exists(root / "versions" / "0.9.2"));
}

TEST_F(UpdaterTest, the_loop_waits_for_the_clip_job_and_writes_the_marker) {
  // A clip job is held from the start, so the update found after the first wait cannot install
  // yet.
  busy.emplace();
  on_wait = [this](const auto& w) {
    if (w.size() == 3) busy.reset();  // the first wait and two idle tests in which a clip is saved
  };
  // Runs until the first hourly wait, which follows the install.
  keep_waiting = [](const auto& w) { return w.back() != seconds(3600); };
  update_check_loop(updater());

  // After 20 s and the check, the loop polls every 60 s while busy; once the job ends it installs
  // and returns to hourly checks.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(20), seconds(60), seconds(60), seconds(3600)}));
  EXPECT_EQ(current(), "versions/0.9.3");
  EXPECT_EQ(restarts().size(), 1u);
  // The marker holds the version the automatic install put in place.
  EXPECT_EQ(files::read_file(marker()).value_or(""), "0.9.3");
  EXPECT_NE(testing::test_log().find("[updates] 0.9.3 available"), std::string::npos);
}

TEST_F(UpdaterTest, the_busy_test) {
  struct Case {
    std::string what;
    bool job;
    std::vector<std::string> games;
    std::optional<WindowView> window;
    bool busy_for_loop;
    bool busy_for_forced;
  };
  // As the case names show, the window counts only when shown, not minimized and in front; the
  // forced rule ignores it, while a clip job or a running game is busy under both rules.
  for (const auto& c : std::vector<Case>{
           {"nothing", false, {}, std::nullopt, false, false},
           {"a clip job", true, {}, std::nullopt, true, true},
           {"a game", false, {"Valorant"}, std::nullopt, true, true},
           {"the window in front", false, {}, WindowView{true, false, true}, true, false},
           {"the window hidden", false, {}, WindowView{false, false, true}, false, false},
           {"the window minimized", false, {}, WindowView{true, true, true}, false, false},
           {"the window behind another", false, {}, WindowView{true, false, false}, false, false},
       }) {
    SCOPED_TRACE(c.what);
    // busy is a fixture field, so each case replaces or ends the job of the case before.
    if (c.job) busy.emplace();
    else busy.reset();
    games = c.games;
    fx.desktop.set_window_view("main", c.window);
    Updater u = updater();
    EXPECT_EQ(user_is_busy(u, WindowRule::Counts), c.busy_for_loop);
    EXPECT_EQ(user_is_busy(u, WindowRule::Ignored), c.busy_for_forced);
  }
}

TEST_F(UpdaterTest, a_user_busy_for_an_hour_gets_a_new_check_at_once_and_no_second_download) {
  // Shown, not minimized and in front: busy for the loop.
  fx.desktop.set_window_view("main", WindowView{true, false, true});
  // 121 waits: the first 20 s one, then 120 of 60 s, two hours in all.
  keep_waiting = [](const auto& w) { return w.size() < 1 + 60 + 60; };
  update_check_loop(updater());

  ASSERT_EQ(waits.size(), 121u);
  EXPECT_TRUE(std::all_of(waits.begin() + 1, waits.end(), [](seconds s) { return s == seconds(60); }));
  // One check at start and one more after an hour busy; the package is downloaded once and held.
  EXPECT_EQ(service.requests_for(kManifestUrl), 2u);
  EXPECT_EQ(service.requests_for(kPackageUrl), 1u);
  EXPECT_EQ(event_payloads(events::kUpdateAvailable).size(), 2u);
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(state.downloaded.copy().has_value()) << "the package keeps waiting";
}

TEST_F(UpdaterTest, a_newer_version_found_while_the_loop_waits_drops_the_waiting_package) {
  fx.desktop.set_window_view("main", WindowView{true, false, true});
  std::string newer = make_package({tar_program()});
  // At the third wait another Updater over the same state finds 0.9.4, and the window goes away,
  // so the user is no longer busy.
  on_wait = [&](const auto& w) {
    if (w.size() != 3) return;
    // The front end checks meanwhile and finds 0.9.4; then the user leaves.
    offer("0.9.4", newer);
    Updater front = updater();
    EXPECT_TRUE(check_update(front).has_value());
    fx.desktop.set_window_view("main", std::nullopt);
  };
  // Stops at the first hourly wait.
  keep_waiting = [](const auto& w) { return w.back() != seconds(3600); };
  update_check_loop(updater());

  // The held 0.9.3 package is dropped for the newer version, and nothing is installed before the
  // hourly wait.
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(current(), "versions/0.9.2");
  EXPECT_FALSE(state.downloaded.copy().has_value());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(waits.back(), seconds(3600));
}

TEST_F(UpdaterTest, after_a_failed_automatic_install_the_replay_is_back_on_and_no_marker_is_left) {
  offer("0.9.3", failing);
  keep_waiting = [](const auto& w) { return w.back() != seconds(3600); };
  update_check_loop(updater());

  // The automatic install stops the replay and, after the failure, starts it again, unlike the
  // install from the button.
  EXPECT_EQ(replay_stops, 1);
  EXPECT_EQ(replay_starts, 1);
  EXPECT_TRUE(replay_wanted);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_NE(testing::test_log().find("[updates] " + failing_error), std::string::npos);
  EXPECT_EQ(current(), "versions/0.9.2");
  // The failure is logged and the loop goes back to hourly checks.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(20), seconds(3600)}));
}

// ---- The forced update ----

TEST_F(UpdaterTest, update_now_twice_gives_one_forced_update) {
  // start_forced_update takes a shared Updater, so both calls can be given the same one.
  auto shared = std::make_shared<const Updater>(updater());
  const std::string line = "[updates] the admin asked for an update";
  std::size_t logged = count_of(testing::test_log(), line);
  // Polls the flag every 10 ms for up to 3000 rounds, about 30 s; true once the task has cleared
  // it.
  auto finished = [] {
    for (int i = 0; i < 3000 && forced_update_started().load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !forced_update_started().load();
  };

  // Held requests keep the first run inside its manifest request, so the second call arrives while
  // it runs.
  service.hold_requests(true);
  EXPECT_TRUE(start_forced_update(shared));
  ASSERT_TRUE(service.wait_for_requests(1));
  EXPECT_FALSE(start_forced_update(shared)) << "a second request while one runs starts nothing";
  service.hold_requests(false);
  ASSERT_TRUE(finished());
  // Only the first run reached the service, and the admin line was logged exactly once more.
  EXPECT_EQ(service.requests_for(kManifestUrl), 1u);
  EXPECT_EQ(count_of(testing::test_log(), line), logged + 1);
  EXPECT_EQ(restarts().size(), 1u);

  // Once it has ended, a later request starts a new one (which finds nothing newer now).
  offer("0.9.2", package);
  // The flag was cleared by the finished run, so this start succeeds.
  EXPECT_TRUE(start_forced_update(shared));
  ASSERT_TRUE(finished());
  EXPECT_EQ(service.requests_for(kManifestUrl), 2u);
}

TEST_F(UpdaterTest, the_forced_update_installs_with_the_window_in_front) {
  fx.desktop.set_window_view("main", WindowView{true, false, true});
  // Set by hand, as start_forced_update would set it, so the task's clearing of it can be checked.
  forced_update_started().store(true);
  forced_update_task(updater());
  EXPECT_EQ(current(), "versions/0.9.3");
  EXPECT_EQ(files::read_file(marker()).value_or(""), "0.9.3");
  // The forced path ignores the window in front and installs without a single wait.
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(forced_update_started().load());
}

TEST_F(UpdaterTest, a_game_running_for_12_hours_holds_the_forced_update_off) {
  games = {"Valorant"};
  // keep_waiting never ends it, so the task's own limit does: 1440 waits of 30 s make 12 hours.
  keep_waiting = [](const auto&) { return true; };
  forced_update_started().store(true);
  forced_update_task(updater());
  EXPECT_EQ(waits.size(), 1440u);
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](seconds s) { return s == seconds(30); }));
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(state.downloaded.copy().has_value()) << "the package stays";
  EXPECT_FALSE(forced_update_started().load());
}

TEST_F(UpdaterTest, a_failed_forced_install_leaves_no_marker_and_clears_the_flag) {
  offer("0.9.3", failing);
  forced_update_started().store(true);
  // The failing program makes the forced install fail; the replay is started again and no marker
  // is written.
  forced_update_task(updater());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(replay_starts, 1);
  EXPECT_FALSE(forced_update_started().load());

  // A failed check ends it as well.
  service.unreachable(kManifestUrl);
  forced_update_started().store(true);
  forced_update_task(updater());
  EXPECT_FALSE(forced_update_started().load());
}


// ---- Where the app cannot update itself ----

TEST_F(UpdaterTest, without_a_usable_install_root_the_update_is_only_offered) {
  // Expected when the install_root service fails because the program does not run from a version
  // folder.
  const std::string no_root =
      "this copy of Zembra! cannot update itself; install the new version the way this one was installed (it runs "
      "from /usr/bin/zembra, not from <folder>/versions/<version>/bin/zembra)";
  // Expected when the install root is a folder the app may not change; /proc/self serves as one.
  const std::string read_only = "Zembra! may not change its own folder /proc/self, so it cannot update itself; install "
                                "the new version the way this one was installed";
  struct Root {
    std::string what;
    std::optional<std::string> error;
    std::optional<fs::path> path;
    std::string why;
  };
  const std::vector<Root> roots = {
      {"no install root", no_root, std::nullopt, no_root},
      {"a root the app may not change", std::nullopt, fs::path("/proc/self"), read_only},
  };
  // Every way into an update is tried with each root: the check loop, the forced task, the
  // button's check and install, and installing a held package directly.
  enum class Path { Loop, Forced, Button, Install };
  for (const auto& r : roots) {
    for (Path path : {Path::Loop, Path::Forced, Path::Button, Path::Install}) {
      SCOPED_TRACE(r.what + " / path " + std::to_string(static_cast<int>(path)));
      install_root_error = r.error;
      install_root = r.path;
      // State and the record of the version already offered are reset, and counts are taken as
      // baselines, because the fixture lives through every pass.
      state.update.set(std::nullopt);
      state.downloaded.set(std::nullopt);
      state.offered_only.set("");
      replay_stops = 0;
      waits.clear();
      keep_waiting = [](const auto& w) { return w.size() < 3; };  // the loop: two checks, an hour apart
      const std::string line = "[updates] 0.9.3 available; " + r.why;
      const std::size_t logged = count_of(testing::test_log(), line);
      const std::size_t downloads = service.requests_for(kPackageUrl);
      const std::size_t offers = event_payloads(events::kUpdateAvailable).size();
      const std::size_t progress = event_payloads(events::kUpdateProgress).size();
      Updater u = updater();

      switch (path) {
        case Path::Loop:
          // Two checks an hour apart: the update is announced at both, logged once, and never
          // downloaded.
          update_check_loop(u);
          EXPECT_EQ(waits, (std::vector<seconds>{seconds(20), seconds(3600), seconds(3600)}));
          EXPECT_EQ(event_payloads(events::kUpdateAvailable).size(), offers + 2) << "offered at every check";
          EXPECT_EQ(count_of(testing::test_log(), line), logged + 1) << "logged once for the version";
          break;
        case Path::Forced:
          // Run twice: each run announces the update, only the first logs it, and neither waits.
          for (int i = 0; i < 2; ++i) {
            forced_update_started().store(true);
            forced_update_task(u);
            EXPECT_FALSE(forced_update_started().load());
          }
          EXPECT_EQ(event_payloads(events::kUpdateAvailable).size(), offers + 2);
          EXPECT_EQ(count_of(testing::test_log(), line), logged + 1);
          EXPECT_TRUE(waits.empty());
          break;
        case Path::Button: {
          // The front end is told this copy cannot install it (and offers no Install); the paths go to the log.
          auto found = check_update(u);
          ASSERT_TRUE(found.has_value() && found->has_value());
          EXPECT_FALSE((*found)->can_install);
          EXPECT_EQ(event_payloads(events::kUpdateAvailable).back(),
                    R"({"version":"0.9.3","notes":"Faster saves","can_install":false})");
          EXPECT_EQ(pending_update(u), R"({"version":"0.9.3","notes":"Faster saves","can_install":false})");
          EXPECT_EQ(count_of(testing::test_log(), line), logged + 1) << "logged once for the version";
          // The install refuses with the same reason each time, before any download or progress.
          for (int i = 0; i < 2; ++i) {
            auto installed = install_update(u);
            ASSERT_FALSE(installed.has_value());
            EXPECT_EQ(installed.error(), "Install failed: " + r.why);
          }
          EXPECT_EQ(event_payloads(events::kUpdateProgress).size(), progress) << "nothing is downloaded or installed";
          break;
        }
        case Path::Install: {
          // A held package built by hand from the good bytes and their signature, so only the root
          // can make the install fail.
          auto file = testing::package_file(package);
          UpdatePackage held{"0.9.3", std::make_shared<const proc::UniqueFd>(std::move(file)), {}};
          auto update = Update{"0.9.3", std::nullopt, kPackageUrl, signer.sign(package, true, "zembra 0.9.3")};
          // The refusal comes before the replay is stopped, as the shared checks below confirm.
          auto installed = install_downloaded_update(u, update, held, AfterFailedInstall::RestartReplay);
          ASSERT_FALSE(installed.has_value());
          EXPECT_EQ(installed.error(), "Install failed: " + r.why);
          break;
        }
      }
      // Common to every root and path: nothing downloaded, replay untouched, no restart, no
      // marker, no held package, current unchanged.
      EXPECT_EQ(service.requests_for(kPackageUrl), downloads) << "no package is downloaded";
      EXPECT_EQ(replay_stops, 0) << "the instant replay runs on";
      EXPECT_TRUE(restarts().empty());
      EXPECT_FALSE(fs::exists(marker()));
      EXPECT_FALSE(state.downloaded.copy().has_value());
      EXPECT_EQ(current(), "versions/0.9.2");
    }
  }
}

// ---- A package that failed ----

TEST_F(UpdaterTest, a_package_that_failed_fails_the_same_way_without_a_new_download_until_the_manifest_changes) {
  // One bit flipped mid-stream: bytes that fail their signature.
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    std::string what;
    std::function<void(UpdaterTest&)> offer_bad;
    std::string error;
    int replay_stops;
  };
  // The first case fails its signature; the second verifies but its program fails, stopping the
  // replay once.
  const std::vector<Case> cases = {
      {"its signature",
       [&](UpdaterTest& t) {
         t.offer("0.9.3", t.package);
         t.service.serve(kPackageUrl, 200, flipped);
       },
       "Download failed: the package's signature does not match it", 0},
      {"its install", [](UpdaterTest& t) { t.offer("0.9.3", t.failing); }, failing_error, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the stored update and the record of failed packages so each case starts fresh.
    state.update.set(std::nullopt);
    state.failed.set(std::nullopt);
    replay_stops = 0;
    c.offer_bad(*this);
    const std::size_t downloads = service.requests_for(kPackageUrl);
    Updater u = updater();
    ASSERT_TRUE(check_update(u).has_value());
    // Three clicks give the same error, and only the first downloads; later ones reuse the
    // recorded failure.
    for (int click = 0; click < 3; ++click) {
      auto installed = install_update(u);
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(), c.error);
    }
    // The check loop's download as well.
    ASSERT_TRUE(check_update(u).has_value());
    // download_update, as the loop calls it, fails the same way without fetching.
    EXPECT_EQ(download_update(u).error(), c.error);
    EXPECT_EQ(service.requests_for(kPackageUrl), downloads + 1) << "downloaded once";
    EXPECT_EQ(replay_stops, c.replay_stops);
    EXPECT_EQ(current(), "versions/0.9.2");
  }

  // The same failing bytes under another address are downloaded once more, but not installed again.
  const std::string moved = "https://mirror.zembra.test/zembra-0.9.3.tar.gz";
  // The same failing bytes at a new address are fetched once, then recognised as bytes that failed
  // and refused without stopping the replay.
  offer("0.9.3", failing, "Faster saves", moved);
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());
  EXPECT_EQ(install_update(u).error(), failing_error);
  EXPECT_EQ(service.requests_for(moved), 1u);
  EXPECT_EQ(replay_stops, 1) << "the replay is not stopped again for bytes that failed";

  // A new release is downloaded and installed.
  offer("0.9.3", package, "Fixed");
  // New notes and the good package change the manifest, so it is downloaded and installed despite
  // the earlier failures.
  ASSERT_TRUE(check_update(u).has_value());
  auto installed = install_update(u);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "versions/0.9.3");
}

// A manifest whose signature was wrong for the right bytes is corrected while the app runs: the same bytes are
// checked again under the new signature and installed. Bytes whose program did not start stay refused under any
// signature, without stopping the replay again.
TEST_F(UpdaterTest, a_corrected_signature_is_checked_again_but_a_program_that_failed_stays_refused) {
  // A manifest whose signature covers other bytes, serving the failing package.
  service.serve(kManifestUrl, 200,
                manifest_json("0.9.3", "Faster saves", kPackageUrl, signer.sign("other bytes", true, "zembra 0.9.3")));
  service.serve(kPackageUrl, 200, failing);
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());
  // The signature mismatch is reported before the program is ever run.
  EXPECT_EQ(install_update(u).error(), "Download failed: the package's signature does not match it");
  // The proper signature for the same bytes: they are checked again, pass, and fail at start,
  // stopping the replay once.
  offer("0.9.3", failing);
  EXPECT_EQ(install_update(u).error(), failing_error);
  EXPECT_EQ(replay_stops, 1);
  // The same failing bytes under their signature in the other form: still refused, not installed again.
  service.serve(kManifestUrl, 200, manifest_json("0.9.3", "Faster saves", kPackageUrl,
                                                 signer.sign(failing, false, "zembra 0.9.3")));
  // The start failure is tied to the bytes, not the signature, so the replay count stays at one.
  EXPECT_EQ(install_update(u).error(), failing_error);
  EXPECT_EQ(replay_stops, 1);

  // A good package, first under a wrong signature, then under its own: installed in the same run.
  service.serve(kManifestUrl, 200,
                manifest_json("0.9.3", "Fixed", kPackageUrl, signer.sign("other bytes", true, "zembra 0.9.3")));
  service.serve(kPackageUrl, 200, package);
  // The good package fails only its signature check, so it is not marked as a program that failed.
  EXPECT_EQ(install_update(u).error(), "Download failed: the package's signature does not match it");
  const std::size_t downloads = service.requests_for(kPackageUrl);
  // Under its own signature it is fetched once more and installed.
  offer("0.9.3", package, "Fixed");
  auto installed = install_update(u);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "versions/0.9.3");
  EXPECT_EQ(service.requests_for(kPackageUrl), downloads + 1);
}

// ---- The signature binds the version ----

TEST_F(UpdaterTest, the_signature_must_name_the_offered_version) {
  struct Case {
    std::string comment;
    bool accepted;
  };
  // Accepted: the version alone, after the name, or followed by other words. Refused: another
  // version, one that only begins with 0.9.3, a comment naming two versions, the version joined to
  // the name by a dash, minisign's default timestamp comment, and no comment.
  const std::vector<Case> cases = {
      {"zembra 0.9.3", true},
      {"zembra 0.9.3 (legacy)", true},
      {"0.9.3", true},
      {"zembra 0.9.2", false},  // an older release served as 0.9.3: a rollback
      {"zembra 0.9.30", false},
      {"zembra 0.9.3.1", false},
      {"zembra 0.9.2 0.9.3", false},
      {"zembra-0.9.3", false},
      {"timestamp:1767225600\tfile:zembra-0.9.3.tar.gz\thashed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Each case starts with nothing stored, held or failed, and a manifest whose signature carries
    // the case's comment.
    state.update.set(std::nullopt);
    state.downloaded.set(std::nullopt);
    state.failed.set(std::nullopt);
    service.serve(kManifestUrl, 200, manifest_json("0.9.3", std::nullopt, kPackageUrl, signer.sign(package, true, c.comment)));
    service.serve(kPackageUrl, 200, package);
    const std::size_t downloads = service.requests_for(kPackageUrl);
    Updater u = updater();
    ASSERT_TRUE(check_update(u).has_value());
    auto downloaded = download_update(u);
    // A refused comment fails the download before the package is requested.
    ASSERT_EQ(downloaded.has_value(), c.accepted);
    if (c.accepted) continue;
    EXPECT_EQ(downloaded.error(), "Download failed: the package offered as version 0.9.3 was signed for another version");
    EXPECT_FALSE(state.downloaded.copy().has_value());
    EXPECT_EQ(service.requests_for(kPackageUrl), downloads) << "refused before it is downloaded";
  }

  // Through the button: the older signed release under the newer number changes nothing.
  std::string older = make_package({tar_program("#!/bin/sh\necho 0.9.1\n")});
  state.failed.set(std::nullopt);
  // A real older release, properly signed for 0.9.1, offered as 0.9.3: the version binding stops
  // it through the button too.
  service.serve(kManifestUrl, 200, manifest_json("0.9.3", std::nullopt, kPackageUrl, signer.sign(older, true, "zembra 0.9.1")));
  service.serve(kPackageUrl, 200, older);
  Updater u = updater();
  auto installed = install_update(u);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("Download failed: ")) << installed.error();
  EXPECT_EQ(current(), "versions/0.9.2");
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.3"));
  EXPECT_EQ(replay_stops, 0);
  EXPECT_TRUE(restarts().empty());
}

// ---- The clean-up and an install ----

TEST_F(UpdaterTest, the_clean_up_of_old_versions_waits_for_a_running_install) {
  // A version with many files (a long unpack) whose program, run for its check, waits until the clean-up runs.
  const fs::path go = fx.dir / "go";
  // The program polls every 0.05 s for the go file and gives up after 600 rounds, about 30 s; the
  // install runs it as its start check, so the install stays in progress until the file appears.
  std::vector<testing::TarEntry> entries = {tar_program(fmt::format(
      "#!/bin/sh\ni=0\nwhile [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n", go.string()))};
  // 500 small files lengthen the unpack, widening the time in which a clean-up could reach the new
  // version.
  for (int i = 0; i < 500; ++i) entries.push_back(testing::tar_file(fmt::format("share/part-{:04}", i), "x"));
  offer("0.9.3", make_package(entries));
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());

  std::atomic<bool> done{false};
  std::atomic<bool> cleaning{false};
  Result<void> installed;
  // The install runs on its own thread while a second thread calls remove_previous_versions over
  // and over until it ends.
  std::thread installing([&] {
    installed = install_update(u);
    done = true;
  });
  // The clean-up 20 s after start, coming round again and again while the install runs.
  std::thread cleaning_up([&] {
    while (!done) {
      cleaning = true;
      remove_previous_versions(u);
    }
  });
  // Waits up to about 30 s for the clean-up to have started, then lets the program finish.
  for (int i = 0; i < 3000 && !cleaning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(files::write_file_atomic(go, "").has_value());
  installing.join();
  cleaning_up.join();

  // The new version, all its files and the moved link must survive the clean-ups that ran during
  // the install.
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(current(), "versions/0.9.3");
  EXPECT_TRUE(fs::exists(root / "current" / "bin" / "zembra"));
  EXPECT_TRUE(fs::exists(root / "versions" / "0.9.3" / "share" / "part-0499"));
  EXPECT_EQ(restarts(), std::vector<fs::path>{root / "current" / "bin" / "zembra"});
}

// ---- A large package ----

std::size_t heap_in_use() {
  // glibc's mallinfo2: bytes handed out from the heap arenas plus bytes in separately mapped
  // blocks, so large allocations count too.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(UpdaterTest, a_large_package_goes_to_a_file_piece_by_piece_and_is_never_held_whole) {
  // 48 MiB, 50331648 bytes.
  const std::size_t size = std::size_t{48} << 20;
  std::string large(size, '\0');
  // A fixed seed and xorshift steps fill the buffer eight bytes at a time; the size is a multiple
  // of eight, so every byte is written.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(large.data() + i, &x, 8);
  }
  // The served copy and the signature are made before the baseline, so they do not count towards
  // the peak.
  offer("0.9.3", large);
  Updater u = updater();
  ASSERT_TRUE(check_update(u).has_value());

  const std::size_t before = heap_in_use();
  std::size_t peak = before;
  // Sampled after each 64 KiB piece; the peak must stay under 8 MiB above the baseline, so the 48
  // MiB is never held whole.
  service.after_each_piece([&] { peak = std::max(peak, heap_in_use()); });
  auto downloaded = download_update(u);
  // Removed before the locals the hook captures by reference go out of scope.
  service.after_each_piece(nullptr);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_LT(peak - before, std::size_t{8} << 20) << "the package (48 MiB) is written out as it arrives";

  auto held = state.downloaded.copy();
  ASSERT_TRUE(held && held->file);
  // The held package is a file of the full size with no name on disk.
  struct stat st{};
  ASSERT_EQ(::fstat(held->file->get(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
  EXPECT_EQ(st.st_nlink, 0u) << "the file has no name, so nothing is left behind";
  // The digest kept with the package is the BLAKE2b hash of all the bytes, at MinisignHash's size.
  MinisignHash expected{};
  crypto_generichash(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(large.data()), size,
                     nullptr, 0);
  EXPECT_EQ(held->digest, expected);
}

}  // namespace
}  // namespace zembra
