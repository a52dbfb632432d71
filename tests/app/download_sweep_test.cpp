// A shared clip's download cut off by the end of the process: while the body is on the way the clips folder
// shows only a hidden file, and the start-up of a later run removes that file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <httplib.h>

#include "app/startup.h"
#include "clips/share_commands.h"
#include "common/files.h"
#include "core/clip_store.h"
#include "fakes/app_fixture.h"
#include "fakes/online_service.h"
#include "online/service.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StartupSweep, a_download_under_way_shows_only_a_hidden_file_that_the_next_start_removes) {
  OnlineService service;
  set_service_base(service.base());
  struct Case {
    const char* name;
    std::optional<std::string> game;
    const char* folder;  // below the clips folder
  };
  const Case cases[] = {
      {"into the clips folder", std::nullopt, ""},
      {"into a game's folder", "Doom", "Doom"},
  };
  httplib::Client files("127.0.0.1", service.port());
  ASSERT_TRUE(files.Put("/_fake/files/s/held", std::string(50'000, 'v'), "application/octet-stream"));
  const std::string own_pid = std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture fx;
    fs::create_directories(fx.state.data_dir);
    fx.state.clips.set(load_clip_store(fx.state.data_dir));
    const fs::path clips = fx.state.settings.copy().output_dir;
    const fs::path folder = clips / c.folder;
    service.script(Json{{"path", "/s/held"}, {"hang", true}, {"times", 1}});

    Result<std::string> reply = fail("not run");
    std::atomic<bool> ended{false};
    std::thread download([&] {
      reply = download_shared_clip_command(fx.app, share_prefix() + "held", "Ace", c.game, "Bob");
      ended = true;
    });
    // The body is held back until the folder has been looked at; the download's own limits are the only bound
    // on the wait (the part file exists before its request is sent).
    std::vector<std::string> during;
    while (during.empty() && !ended) {
      std::this_thread::sleep_for(20ms);
      during = names_in(folder);
    }
    // Held at the service or still on its way there: either way it is let through now.
    service.control("release", Json{{"path", "/s/held"}});
    download.join();
    ASSERT_TRUE(reply) << reply.error();

    ASSERT_EQ(during.size(), 1u);
    const std::string part = during[0];
    EXPECT_TRUE(part.starts_with(".")) << part << " shows in the clips folder";
    EXPECT_TRUE(is_unfinished_file_name(part, FileSpot::ClipsFolder)) << part;
    EXPECT_NE(part.find("-" + own_pid + "-"), std::string::npos) << part << " names this run";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"Ace (from Bob).mp4"});

    // The same file as a run that ended during its download left it.
    std::string left = part;
    if (auto at = left.find(own_pid); at != std::string::npos) left.replace(at, own_pid.size(), "4242");
    ASSERT_TRUE(files::write_file_atomic(folder / left, "half a clip"));
    EXPECT_EQ(remove_unfinished_files(clips, {}), 1u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"Ace (from Bob).mp4"});
  }
}

}  // namespace
}  // namespace zembra::testing
