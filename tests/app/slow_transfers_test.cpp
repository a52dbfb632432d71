// A service that trickles a byte every 100 ms never stalls a transfer, but cannot hold one open for ever: the
// update check keeps a command's minimum rate, the update package and a shared clip the rate of a large file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <httplib.h>

#include "clips/share_commands.h"
#include "common/spawn.h"
#include "fakes/app_fixture.h"
#include "fakes/online_service.h"
#include "fakes/pace_scale.h"
#include "integrations/update_commands.h"
#include "integrations/updater.h"
#include "online/service.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

TEST(SlowTransfers, the_update_check_the_update_package_and_a_shared_clip_give_up_a_trickle) {
  const ScaledPace quick(0.1);  // a command's 30 s window takes 3 s, a large file's minute 6 s
  OnlineService service;
  set_service_base(service.base());
  AppFixture fx;
  const fs::path root = fx.dir / "install";
  fs::create_directories(root);

  // Version 0.9.3 with a signature that names it; the bytes offered as its package are never read whole.
  const fs::path signature_file = fs::path(ZEMBRA_FIXTURES) / "updater" / "zembra-0.9.3.tar.gz.minisig";
  auto signature = proc::run({.program = "base64", .args = {"-w0", signature_file.string()}}, 60s);
  ASSERT_TRUE(signature && signature->status.success());
  const std::string package_url = service.base() + "/updates/zembra-0.9.3.tar.gz";
  const std::string manifest = json::dump_compact(Json{
      {"version", "0.9.3"},
      {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature->out}}}}}});
  httplib::Client files("127.0.0.1", service.port());
  ASSERT_TRUE(files.Put("/_fake/files/updates/latest.json", manifest, "application/json"));
  // 300 s each at a byte every 100 ms: a client that does not give up gets them whole.
  ASSERT_TRUE(files.Put("/_fake/files/updates/zembra-0.9.3.tar.gz", std::string(3000, 'p'), "application/octet-stream"));
  ASSERT_TRUE(files.Put("/_fake/files/s/trickled", std::string(3000, 'v'), "application/octet-stream"));

  UpdateState state;
  Updater updater{fx.app, app_updater_config(service.base()), app_update_services(fx.app, fetch_over_https), {},
                  &state};
  updater.services.install_root = [root]() -> Result<fs::path> { return root; };
  auto offered = read_update_manifest(manifest, updater.config.running_version, updater.config.loopback_http);
  ASSERT_TRUE(offered && *offered) << (offered ? "no update" : offered.error());

  struct Case {
    const char* name;
    const char* trickled;  // the path the service trickles
    std::function<Result<void>()> run;
    const char* error;
  };
  const Case cases[] = {
      {"the update check", "/updates/latest.json",
       [&]() -> Result<void> {
         TRY(check_for_update(updater));
         return {};
       },
       "Could not check for updates: the transfer was too slow"},
      {"the update package", "/updates/zembra-0.9.3.tar.gz",
       [&] {
         // The update a check found; the check again before the install may fail on a busy machine, as a
         // failed re-check only leaves the update found before.
         state.update.set(**offered);
         return install_update(updater);
       },
       "Download failed: the transfer was too slow"},
      {"a shared clip", "/s/trickled",
       [&]() -> Result<void> {
         TRY(download_shared_clip_command(fx.app, share_prefix() + "trickled", "Ace", std::nullopt, "Bob"));
         return {};
       },
       "Download failed: the transfer was too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script(Json{{"method", "GET"}, {"path", c.trickled}, {"trickle", 0.1}, {"times", 1}});
    auto done = c.run();
    ASSERT_FALSE(done) << "the whole trickle was waited for";
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(root / "versions" / "0.9.3"));
  EXPECT_TRUE(fs::is_empty(fx.state.settings.copy().output_dir)) << "no part of the clip is left";
}

}  // namespace
}  // namespace zembra::testing
