// The detection on real windows: a private Xvfb with openbox (so no other test's window takes the focus, and
// a full-screen window here covers nobody's recording), a small test window run from different places, and
// the probe binary reading what is in front.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/private_display.h"
#include "common/json.h"
#include "common/spawn.h"
#include "fakes/temp_dir.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

struct PrivateDisplay {
  proc::Child xvfb;
  proc::Child window_manager;
  std::string env;  // "DISPLAY=:N"
};

bool window_manager_ready(const std::string& display_env) {
  auto out = proc::run({.program = "xprop", .args = {"-root", "_NET_SUPPORTING_WM_CHECK"}, .extra_env = {display_env}},
                       5s);
  return out && out->status.success() && out->out.find("window id") != std::string::npos;
}

// A private Xvfb, then openbox with the suite's configuration.
std::optional<PrivateDisplay> open_private_display(std::string& why) {
  for (const char* program : {"Xvfb", "openbox", "xprop"}) {
    if (!proc::find_program(program)) {
      why = std::string(program) + " is not installed";
      return std::nullopt;
    }
  }
  PrivateDisplay display;
  auto xvfb = bench::start_private_display(640, 360);
  if (!xvfb) {
    why = "Xvfb did not start";
    return std::nullopt;
  }
  display.xvfb = std::move(*xvfb);
  display.env = std::string("DISPLAY=") + std::getenv("DISPLAY");
  auto wm = proc::spawn({.program = "openbox",
                         .args = {"--config-file", std::string(ZEMBRA_FIXTURES) + "/openbox/rc.xml"},
                         .extra_env = {display.env}});
  if (!wm) {
    why = wm.error();
    return std::nullopt;
  }
  display.window_manager = std::move(*wm);
  for (int i = 0; i < 200 && !window_manager_ready(display.env); ++i) std::this_thread::sleep_for(50ms);
  if (!window_manager_ready(display.env)) {
    why = "openbox did not start";
    return std::nullopt;
  }
  return display;
}

class ForegroundLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    display_ = open_private_display(why);
    if (!display_) GTEST_SKIP() << "no private X display: " << why;
  }

  // A copy of the test window at `path` (the image path the detection reads).
  fs::path install_window(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(ZEMBRA_FAKE_WINDOW, path, fs::copy_options::overwrite_existing);
    return path;
  }

  struct Shown {
    proc::Child window;
    Json app;  // what the probe said once the window was in front; null when it never was
  };

  // Starts the window and waits until the probe sees it in front with `ready` true for its app. A window that
  // is not in front after a few seconds is started again: openbox now and then leaves a window that maps while
  // it is still starting up unmanaged (and so never active).
  Shown show_window(const fs::path& program, const std::vector<std::string>& args,
                    const std::function<bool(const Json&)>& ready = [](const Json&) { return true; },
                    std::optional<std::string> argv0 = std::nullopt, const std::vector<std::string>& env = {}) {
    Json last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      proc::Child window = start_window(program, args, argv0, env);
      auto deadline = std::chrono::steady_clock::now() + 7s;
      while (std::chrono::steady_clock::now() < deadline) {
        last = probe();
        const Json& app = last.is_object() ? last["app"] : last;
        if (app.is_object() && app["pid"] == window.pid() && ready(app)) return Shown{std::move(window), app};
        std::this_thread::sleep_for(100ms);
      }
    }
    ADD_FAILURE() << program << " was not seen in front; last probe: " << last.dump();
    return Shown{};
  }

  proc::Child start_window(const fs::path& program, std::vector<std::string> args, std::optional<std::string> argv0,
                           std::vector<std::string> env) {
    env.push_back(display_->env);
    proc::SpawnRequest request{.program = program, .args = std::move(args), .extra_env = std::move(env)};
    if (argv0) {
      // Wine puts the Windows path of the program in argv[0]; `exec -a` does the same.
      std::vector<std::string> bash_args = {"-c", "exec -a \"$1\" \"$0\" \"${@:2}\"", program.string(), *argv0};
      bash_args.insert(bash_args.end(), request.args.begin(), request.args.end());
      request.program = "bash";
      request.args = std::move(bash_args);
    }
    auto child = proc::spawn(request);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : proc::Child();
  }

  Json probe() {
    auto out = proc::run({.program = ZEMBRA_GAMES_PROBE, .extra_env = {display_->env}}, 10s);
    if (!out || !out->status.success()) return nullptr;
    auto parsed = json::parse_text(out->out);
    return parsed ? *parsed : Json(nullptr);
  }

  testing::TempDir dir_;
  std::optional<PrivateDisplay> display_;
};

TEST_F(ForegroundLive, a_window_in_a_steam_library_is_a_game) {
  fs::path exe = install_window(dir_ / ".local/share/Steam/steamapps/common/Foo/Foo-Win64-Shipping.exe");
  // No _NET_WM_PID: the owner comes from the X server itself.
  auto shown = show_window(exe, {"--title", "Foo Bar - Chapter 2", "--size", "400x300", "--no-pid"});
  EXPECT_EQ(shown.app["name"], "Foo Bar");
  EXPECT_EQ(shown.app["is_game"], true);
  EXPECT_EQ(shown.app["exe_path"], exe.string());
  Json seen = probe()["window"];
  EXPECT_EQ(seen["title"], "Foo Bar - Chapter 2");
  EXPECT_EQ(seen["monitors"], Json::parse("[[0,0,640,360]]"));
}

TEST_F(ForegroundLive, elsewhere_a_window_is_a_game_only_in_full_screen) {
  fs::path exe = install_window(dir_ / "bin/Foo");
  {
    auto shown = show_window(exe, {"--size", "400x300"});
    EXPECT_EQ(shown.app["name"], "Foo");
    EXPECT_EQ(shown.app["is_game"], false);
  }
  auto shown = show_window(exe, {"--fullscreen"}, [](const Json& a) { return a["is_game"] == true; });
  EXPECT_EQ(shown.app["name"], "Foo");
  EXPECT_EQ(probe()["window"]["frame"], Json::parse("[0,0,640,360]"));
}

TEST_F(ForegroundLive, a_wine_program_is_named_from_its_windows_path) {
  fs::path loader = install_window(dir_ / "wine/bin/wine64-preloader");
  fs::path game = dir_ / "games/Bar/BarClient64.exe";
  std::string windows_path = "Z:" + game.string();
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  auto shown = show_window(
      loader, {"--size", "400x300"}, [&](const Json& a) { return a["exe_path"] == game.string(); }, windows_path,
      {"WINEPREFIX=" + (dir_ / "pfx").string()});
  EXPECT_EQ(shown.app["name"], "Bar") << "the file is not there: named from its path";
  EXPECT_EQ(shown.app["is_game"], false);

  fs::create_directories(game.parent_path());
  fs::copy_file(fs::path(ZEMBRA_FIXTURES) / "pe/bar_deluxe.exe", game);
  Json app = probe()["app"];
  EXPECT_EQ(app["name"], "Bar Deluxe") << "its version resource names it";
  EXPECT_EQ(app["exe_path"], game.string());
}

}  // namespace
}  // namespace zembra
