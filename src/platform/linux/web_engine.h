// The web engine behind the windows. It lives in a module of its own (zembra-webview.so, beside the program)
// that is loaded when the first window needs a view, so an app that only lives in the tray never maps WebKit
// or the graphics stack under it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/gtk_app.h"

namespace zembra {

struct WebEngineHooks {
  std::function<void(WebCall)> on_call;                           // main loop
  std::function<WebResource(const std::string& path)> serve_app;  // requests to the app's own origin
  std::function<GtkWidget*()> automation_view;  // a driven session's view: the "main" window's, made if needed
  std::function<void(std::function<void()>)> post_to_main;  // the program's own, from any thread
  std::function<void()> on_released;  // main loop: the context and its processes are gone, the heap trimmed
  std::string bridge_script;                    // runs in every page before its own scripts
  std::string app_origin;                       // "zembra://app"
  bool automation = false;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // A view loading `page` of the app's origin; calls from it carry `label` as their window. Given `sibling`,
  // an existing view, the new one runs its page in the sibling's web process instead of starting its own.
  virtual GtkWidget* create_view(const std::string& label, const std::string& page, GtkWidget* sibling) = 0;
  virtual void run_script(GtkWidget* view, const std::string& script) = 0;
  // Calls from the view carry `label` from now on.
  virtual void set_label(GtkWidget* view, const std::string& label) = 0;
  // True when the view's page failed to load or its web process ended: its scripts will not run.
  virtual bool broken(GtkWidget* view) = 0;
  // An opaque view paints its whole area on every frame; a see-through one lets the desktop show through where
  // the page is transparent, which only a compositing manager can show.
  virtual void set_opaque(GtkWidget* view, bool opaque) = 0;
};

// The module's one entry point, looked up by name after the module is loaded. Call on the main thread.
using CreateWebEngine = WebEngine* (*)(WebEngineHooks hooks);
inline constexpr const char* kWebEngineModule = "zembra-webview.so";
inline constexpr const char* kCreateWebEngine = "zembra_create_web_engine";

}  // namespace zembra
