// The tray menu, the main window and the two questions that decide whether the window opens at start.
#pragma once

#include <filesystem>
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

// Starts a detached thread that saves a clip and tells the user the outcome.
void spawn_save_clip_thread(App app, bool squad);
void show_main_window(App app);

// Removes the marker an unattended update leaves; true when there was one.
bool take_update_marker(const std::filesystem::path& data_dir);
bool started_minimized(const std::vector<std::string>& args);

}  // namespace zembra
