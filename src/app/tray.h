// The tray menu, the main window and the two questions that decide whether the window opens at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"

namespace zembra {

struct TrayMenuItem {
  std::string id;    // "" for a separator
  std::string text;
};

// The seven entries, in order; the toggle's text follows the replay state.
std::vector<TrayMenuItem> tray_menu_items();

void on_tray_menu_event(App app, std::string_view id);
// A left click (at its release) opens the main window.
void on_tray_icon_left_click(App app);

// On a desktop that shows no tray icons the app would run unseen once its window is closed (or from the start
// with "--minimized"): a while after start-up, when `tray_has_host` still says no, the user is told once how to
// reach the app (in a desktop notification, else in the app's own toast), and the log says why there is no icon.
// The wait lets a panel that starts with the app come up.
inline constexpr auto kTrayHostGrace = std::chrono::seconds(5);
// The toast form of the notice stays up far longer than a save's toast: it often comes after an autostart, when
// nobody is looking, and it is the only hint such a user gets.
inline constexpr std::int64_t kNoTrayToastHoldMs = 10000;
void tell_when_no_tray(App app, std::function<bool()> tray_has_host);

// Starts a detached thread that saves a clip and tells the user the outcome.
void spawn_save_clip_thread(App app, bool squad);
void show_main_window(App app);

// Removes the marker an unattended update leaves; true when there was one.
bool take_update_marker(const std::filesystem::path& data_dir);
bool started_minimized(const std::vector<std::string>& args);

}  // namespace zembra
