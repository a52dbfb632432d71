#include "app/tray.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "capture/replay.h"
#include "clips/clip_commands.h"
#include "clips/save_requests.h"
#include "core/log.h"
#include "integrations/control.h"
#include "integrations/discord.h"
#include "platform/desktop.h"
#include "screen/overlay.h"

namespace zembra {

namespace fs = std::filesystem;

std::vector<TrayMenuItem> tray_menu_items() {
  return {{"save", "Save replay"}, {"toggle", "Turn on instant replay"}, {"", ""}, {"open", "Open Zembra!"},
          {"folder", "Open clips folder"}, {"", ""}, {"quit", "Quit"}};
}

void on_tray_menu_event(App app, std::string_view id) {
  if (id == "save") {
    spawn_save_clip_thread(app, false);
  } else if (id == "toggle") {
    // Starting FFmpeg must never block the main loop.
    std::thread([app] { toggle_replay(app); }).detach();
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "folder") {
    open_clips_folder(app);
  } else if (id == "quit") {
    // Nothing from the control endpoint starts while the app winds down, and nothing that waits on the Discord
    // client holds up the exit.
    stop_control_endpoint();
    stop_discord_presence();
    stop_replay(app);
    std::error_code ec;
    fs::remove(app.state.data_dir / "control.json", ec);
    app.desktop.exit(0);
  }
}

void on_tray_icon_left_click(App app) { show_main_window(app); }

void tell_when_no_tray(App app, std::function<bool()> tray_has_host) {
  std::thread([app, tray_has_host = std::move(tray_has_host)] {
    std::this_thread::sleep_for(kTrayHostGrace);
    if (tray_has_host()) return;
    log_line("[tray] this desktop shows no tray icons (no StatusNotifier host, no system tray): the icon is not seen");
    std::string key = app.state.settings.with_locked([](Settings& s) { return s.hotkey; });
    std::string title = "Zembra! has no tray icon here";
    std::string body = fmt::format(
        "It keeps recording in the background. Press {} to save a clip, and start Zembra! again to open its window.",
        key);
    // The one way such a user learns how to reach the app: where the desktop shows no notifications either, the
    // app's own toast says it.
    app.desktop.notify(title, body, [title, body] { show_overlay(title, body, true, kNoTrayToastHoldMs); });
  }).detach();
}

void spawn_save_clip_thread(App app, bool squad) {
  std::thread([app, squad] { save_clip_thread(app, squad); }).detach();
}

void show_main_window(App app) { app.desktop.show_main_window(); }

bool take_update_marker(const fs::path& data_dir) {
  std::error_code ec;
  return fs::remove(data_dir / "auto-updated", ec) && !ec;
}

bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--minimized") return true;
  }
  return false;
}

}  // namespace zembra
