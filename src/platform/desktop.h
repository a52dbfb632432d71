// What the desktop gives the app: windows with web views, events to them, the tray, global hotkeys, start at
// login, notifications and the file-access scope of the web views. The GTK implementation posts everything to
// the main loop, so every method may be called from any thread; tests use a recording fake.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/screen_grab.h"

namespace zembra {

// A parsed hotkey: the modifiers and one key, named as the settings page names keys ("F8", "S", "PrintScreen").
struct Hotkey {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;

  bool operator==(const Hotkey&) const = default;
};

// What the file chooser offers: the page names it as the web-view framework's "open" dialog does.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched ignoring case
};

struct FileDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;  // choose folders instead of files
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;  // a folder to start in, or a file to start on
};

// How a window shows at the moment.
struct WindowView {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Sends an event with its JSON payload to every open web view (and to the test bridge's listeners).
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Shows, restores and focuses the window "main", creating it when it does not exist.
  virtual void show_main_window() = 0;

  // Lets the web views read every file below `folder`; grants are never withdrawn.
  virtual void grant_asset_scope(const std::filesystem::path& folder) = 0;
  // Lets the web views read this one file, even where it lies in one of the app's own folders.
  virtual void grant_asset_file(const std::filesystem::path& file) = 0;

  // A desktop notification; it never blocks the caller and a failure is only logged. When the desktop's
  // notification service refuses it (or there is none), `on_failure` runs, when given, on a thread of the
  // desktop's own: the caller's way to tell the user otherwise.
  virtual void notify(std::string title, std::string body, std::function<void()> on_failure = {}) = 0;

  // Global hotkeys. Registration waits for the main loop when called from another thread.
  virtual Result<void> register_hotkey(const Hotkey& hotkey) = 0;
  virtual void unregister_all_hotkeys() = 0;

  // Start at login with the single argument "--minimized".
  virtual Result<void> set_autostart(bool on) = 0;

  // The window's full-screen state (the clip player follows the page's full screen).
  virtual void set_fullscreen(std::string label, bool on) = 0;

  // The file chooser over the window `label` (over no window when there is none with that label). `done` runs
  // once, on the main loop, with the chosen paths; none when the user cancelled.
  using FileDialogDone = std::function<void(std::vector<std::filesystem::path>)>;
  virtual void open_file_dialog(std::string label, FileDialogOptions options, FileDialogDone done) = 0;

  // Puts the text alone on the clipboard (whatever it held before is gone). From another thread it waits about
  // 300 ms for the main loop and then fails with "the clipboard is busy, try again"; a refusal of the desktop
  // fails with "could not copy the link".
  virtual Result<void> set_clipboard_text(std::string text) = 0;

  // Offers one file on the clipboard as a file manager does ("text/uri-list", "x-special/gnome-copied-files" for a
  // copy, and its path as "text/plain"), so a file manager or a chat program pastes the file. The same wait and
  // busy text as set_clipboard_text; a refusal of the desktop fails with "could not copy the clip".
  virtual Result<void> set_clipboard_file(const std::filesystem::path& file) = 0;

  // Offers one image on the clipboard in two forms: "image/png" (these bytes unchanged) and "image/bmp".
  virtual Result<void> set_clipboard_image(std::string png, std::string bmp) = 0;

  // The area-screenshot window "snip": the app's page "index.html?snip" in a window without frame or shadow,
  // always on top, not resizable and without a taskbar entry, placed over `area` (screen pixels). It is built
  // hidden: the page shows it once it has drawn the picture. A prepared window whose page has loaded becomes
  // that window. Meanwhile `picture` (the grab as the area screenshot's BMP file, top row first), when given,
  // covers the area at once, dimmed as the page shows it, so the screen freezes at the key press even while the
  // page is still loading. Waits for the main loop.
  virtual Result<void> open_snip_window(display::Rect area, std::shared_ptr<const std::string> picture) = 0;
  // Prepares the next "snip" window ahead of time: hidden, its page loaded and waiting for the event
  // "snip-start", so the next area screenshot starts neither a web process nor the page's code.
  virtual void prepare_snip_window() = 0;
  // Places a window over `area`, shows and focuses it; nothing when no window has that label.
  virtual void show_window_over(std::string label, display::Rect area) = 0;
  // Brings a window forward; false when no window has that label. Waits for the main loop.
  virtual bool focus_window(std::string label) = 0;
  // How the window shows now; none when no window has that label. Waits for the main loop.
  virtual std::optional<WindowView> window_view(std::string label) = 0;
  // Destroys a window; nothing when no window has that label.
  virtual void destroy_window(std::string label) = 0;

  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;

  // Also receives every event sent to the web views (the test bridge's event stream); called on any thread.
  using EventListener = std::function<void(const std::string& event, const std::string& payload_json)>;
  virtual void add_event_listener(EventListener listener) = 0;

  // Act as the tray menu and as a window's close button would (the test bridge drives the app with these).
  // False when the tray menu has no item with that id.
  virtual bool click_tray_item(std::string id) = 0;
  virtual void close_window(std::string label) = 0;
};

}  // namespace zembra
