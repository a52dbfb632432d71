// The GTK and WebKitGTK desktop: windows with web views, the tray, notifications, the clipboard, start at login,
// and the main loop. The app plugs its own behaviour in through the hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace zembra {

// A command call from a page: the calling window, the page's address and the message as the page sent it
// (JSON text). `respond` may be called once, from any thread.
struct WebCall {
  std::string window;
  std::string page_uri;
  std::string message;
  std::function<void(bool ok, std::string body)> respond;
};

struct WebResource {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct TrayItemSpec {
  std::string id;  // "" for a separator
  std::string text;
};

struct DesktopHooks {
  std::function<void(WebCall)> on_call;                           // main loop
  std::function<WebResource(const std::string& path)> serve_app;  // requests to the app's own origin
  std::function<void(const std::string& label)> on_close_request;  // before a window closes
  std::function<void(const std::string& label)> on_window_destroyed;  // main loop, once the window is gone
  std::function<void(const std::string& id)> on_tray_item;
  std::function<void()> on_tray_activate;
  std::function<void(const Hotkey&, bool pressed)> on_hotkey;  // main loop
  std::function<void(const std::string& line)> log;           // the app's log
  std::function<void(const std::filesystem::path&)> grant_asset_scope;
  std::function<void(const std::filesystem::path&)> grant_asset_file;
  std::string bridge_script;  // runs in every page before its own scripts
  std::string app_origin;     // "zembra://app"
  // Test builds started with "--automation": WebKitWebDriver may drive the windows.
  bool automation = false;
};

class GtkDesktop : public Desktop {
 public:
  // Tray and window construction happen later; this only sets up GTK (the web engine comes with the first
  // window). Call on the main thread.
  static Result<std::unique_ptr<GtkDesktop>> create(DesktopHooks hooks);

  // Builds the tray icon with its menu; the item "toggle" gets a text setter the app keeps.
  virtual Result<std::function<void(const std::string&)>> build_tray(const std::vector<TrayItemSpec>& items,
                                                                    const std::string& tooltip) = 0;
  // Whether anything on the desktop shows the tray icon: a StatusNotifier host behind the session bus's
  // watcher, or an XEmbed system tray. Without either the icon and its menu exist but nobody sees them.
  // May be called from any thread; waits for the main loop.
  virtual bool tray_has_host() = 0;
  // Runs the main loop until exit(code); returns the code.
  virtual int run() = 0;
};

// Runs `fn` on the main loop (from any thread).
void post_to_main(std::function<void()> fn);
// Runs `fn` on the main loop and waits for it (runs at once when already on the main loop).
void run_on_main(const std::function<void()>& fn);
bool on_main_thread();

// A modal message box (used before the app exists).
void show_message_box(const std::string& caption, const std::string& text);

// Notices that the libraries print as a matter of course, not as a fault (the web view's word that it draws
// without the graphics card, which the app chose), go to `log` instead of the terminal. Everything else is
// written as GLib would. Call once, early in the program.
void keep_library_notices_in_log(std::function<void(const std::string& line)> log);

}  // namespace zembra
