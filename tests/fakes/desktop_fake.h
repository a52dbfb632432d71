// A Desktop that records what the app asked of it, for tests without a display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace zembra::testing {

class FakeDesktop : public Desktop {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void grant_asset_scope(const std::filesystem::path& folder) override;
  void grant_asset_file(const std::filesystem::path& file) override;
  std::vector<std::filesystem::path> granted_files();
  // Recorded; while `notifications_fail` is set, refused as a desktop without a notification service refuses
  // them (recorded all the same, and `on_failure` runs).
  void notify(std::string title, std::string body, std::function<void()> on_failure = {}) override;
  std::atomic<bool> notifications_fail{false};
  Result<void> register_hotkey(const Hotkey& hotkey) override;
  void unregister_all_hotkeys() override;
  Result<void> set_autostart(bool on) override;
  Result<void> set_clipboard_text(std::string text) override;
  void set_fullscreen(std::string label, bool on) override;
  std::vector<std::pair<std::string, bool>> fullscreen_calls();

  // The file chooser answers at once with `dialog_answer` (nothing: cancelled) and keeps what it was asked.
  void open_file_dialog(std::string label, FileDialogOptions options, FileDialogDone done) override;
  std::vector<std::pair<std::string, FileDialogOptions>> dialogs();
  std::vector<std::filesystem::path> dialog_answer;
  void exit(int code) override;

  Result<void> set_clipboard_image(std::string png, std::string bmp) override;
  Result<void> set_clipboard_file(const std::filesystem::path& file) override;
  std::optional<std::filesystem::path> clipboard_file();
  Result<void> open_snip_window(display::Rect area, std::shared_ptr<const std::string> picture) override;
  // Counts the windows asked for ahead of time (the fake builds none).
  void prepare_snip_window() override;
  int prepared_snip_windows();
  void show_window_over(std::string label, display::Rect area) override;
  bool focus_window(std::string label) override;
  void destroy_window(std::string label) override;
  // Answers what set_window_view said for the label; none until then.
  std::optional<WindowView> window_view(std::string label) override;
  void set_window_view(std::string label, std::optional<WindowView> view);

  struct ClipboardImage {
    std::string png;
    std::string bmp;
  };
  std::optional<ClipboardImage> clipboard_image();
  // The windows open now, by label, with where each was last placed and whether it is shown.
  struct WindowState {
    display::Rect area;
    bool shown = false;
    int focused = 0;
  };
  std::map<std::string, WindowState> windows();
  // The next open_snip_window fails with this text (once).
  std::optional<std::string> refuse_next_window;
  // Runs inside open_snip_window once the window is there, on the thread that opened it.
  std::function<void()> on_snip_window;

  void add_event_listener(EventListener listener) override;
  bool click_tray_item(std::string id) override;
  void close_window(std::string label) override;

  std::string clipboard();
  int exit_code();

  std::vector<Event> events();
  std::vector<std::pair<std::string, std::string>> notifications();
  std::vector<Hotkey> hotkeys();
  std::vector<std::filesystem::path> granted();
  int main_window_shows();
  std::vector<bool> autostart_calls();
  // Waits up to `seconds` for an event of that name; returns its payload when it came.
  std::optional<std::string> wait_for_event(std::string_view name, double seconds);

  // Keys that registration refuses, as another program holding them would.
  std::set<std::string> taken_keys;
  // A library call that throws, as the clipboard's might.
  std::atomic<bool> clipboard_throws{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<Hotkey> hotkeys_;
  std::vector<std::filesystem::path> granted_;
  std::vector<bool> autostart_;
  int shows_ = 0;
  std::string clipboard_;
  std::vector<std::pair<std::string, bool>> fullscreen_;
  std::vector<std::pair<std::string, FileDialogOptions>> dialogs_;
  std::vector<EventListener> listeners_;
  int exit_code_ = -1;
  std::optional<ClipboardImage> clipboard_image_;
  int prepared_snip_windows_ = 0;
  std::optional<std::filesystem::path> clipboard_file_;
  std::vector<std::filesystem::path> granted_files_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, WindowView> views_;
};

}  // namespace zembra::testing
