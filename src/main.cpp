// Process entry: the Windows check, single instance, the desktop, the start-up routine and the main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/entry.h"
#include "app/hotkeys.h"
#include "app/neighbours.h"
#include "app/startup.h"
#include "app/tray.h"
#include "build_config.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/gtk_app.h"
#include "platform/single_instance.h"
#include "screen/display.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"
#include "shell/file_server.h"
#include "shell/test_bridge.h"

namespace zembra {
namespace {

// Building the app's context (the embedded front end must hold its entry page) on a thread with a large stack,
// as the app has always done.
bool build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  static bool built = false;
  auto body = +[](void*) -> void* {
    built = build_context().has_front_end;
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, nullptr) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return built;
}

// The colour ramps the app set would outlive it, so every way out puts the neutral ones back: the end of the
// main loop (Quit, or SIGTERM and SIGINT, which end the loop the same way) and a fatal error.
void restore_displays_on_every_exit(GtkDesktop& desktop) {
  static GtkDesktop* quit_target = &desktop;
  auto on_signal = +[](gpointer) -> gboolean {
    quit_target->exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  add_panic_cleanup([] { reset_display_gamma(); });
}

int run(int argc, char** argv) {
  proc::ignore_sigpipe();
  keep_library_notices_in_log([](const std::string& line) { log_line(line); });
  // A write past the file-size limit (ulimit -f), ours or a library's, fails with an error like any other
  // write instead of ending the app.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  // The updater's check of a new version before choosing it: the program starts (its libraries load), finds its
  // embedded front end, says its version and ends, touching no display, no other instance and no user data.
  if (argc == 2 && args[1] == "--version") {
    if (!build_context_on_big_stack()) return 101;
    std::printf("%s %s\n", std::string(build::kProductName).c_str(), std::string(build::kVersion).c_str());
    return 0;
  }

  if (!windows_check_passes()) {
    gtk_init(&argc, &argv);
    show_message_box(std::string(kWindowsCheckCaption), std::string(kWindowsCheckText));
    return 0;
  }

  static GtkDesktop* desktop_ptr = nullptr;
  auto role = claim_single_instance([] {
    post_to_main([] {
      if (desktop_ptr) desktop_ptr->show_main_window();
    });
  });
  if (role && *role == InstanceRole::Second) return 0;

  // GTK would load an OpenGL stack at start-up (tens of megabytes, software rendering included) only to pick
  // visuals; the tray needs none of it, and the web views draw without it.
  const bool gl_chosen = std::getenv("GDK_GL") != nullptr;
  if (!gl_chosen) ::setenv("GDK_GL", "disable", 1);
  const bool display_opened = gtk_init_check(&argc, &argv);
  if (!gl_chosen) ::unsetenv("GDK_GL");  // not for the programs the app starts
  if (!display_opened) {
    std::fprintf(stderr, "Zembra! needs a display to run (DISPLAY is not set or cannot be opened).\n");
    return 1;
  }
  if (!build_context_on_big_stack()) {
    std::fprintf(stderr, "the generated context of Zembra! failed during creation\n");
    return 101;
  }

  auto* state = new AppState();  // lives until the process ends
  auto* scope = new AssetScope();
  if (auto roaming = folders::roaming_data()) scope->protect(*roaming);
  if (auto local = folders::local_data()) scope->protect(*local);
  auto files = FileServer::start(*scope, std::string(kAppOrigin));
  if (!files) fatal("error while building Zembra!: " + files.error());
  std::string file_base = (*files)->base_url();
  std::string service_origin = replaced_service_origin();

  static App* app = nullptr;
  DesktopHooks hooks;
  hooks.app_origin = std::string(kAppOrigin);
  hooks.automation = build::kTestBridge && std::find(args.begin(), args.end(), "--automation") != args.end();
  hooks.bridge_script = page_bridge_script(file_base, service_origin);
  hooks.log = [](const std::string& line) { log_line(line); };
  hooks.grant_asset_scope = [scope](const std::filesystem::path& folder) { scope->allow_folder(folder); };
  hooks.grant_asset_file = [scope](const std::filesystem::path& file) { scope->allow_file(file); };
  hooks.serve_app = [csp = content_security_policy(file_base, service_origin)](const std::string& path) {
    AppResource r = serve_app_path(path);
    WebResource out{r.status, r.content_type, std::move(r.body), {}};
    if (r.status == 200) out.headers.emplace_back("Content-Security-Policy", csp);
    return out;
  };
  hooks.on_call = [](WebCall call) {
    handle_page_message(*app, call.window, call.page_uri, call.message, std::move(call.respond));
  };
  hooks.on_close_request = [](const std::string& label) {
    if (label == "main") show_tray_hint(*app);
  };
  hooks.on_window_destroyed = [](const std::string& label) {
    if (label == "main") on_main_window_destroyed(*app);
  };
  hooks.on_tray_item = [](const std::string& id) {
    (void)run_guarded("tray " + id, [&] {
      on_tray_menu_event(*app, id);
      return Result<void>();
    });
  };
  hooks.on_tray_activate = [] { on_tray_icon_left_click(*app); };
  hooks.on_hotkey = [](const Hotkey& hotkey, bool pressed) { on_global_shortcut(*app, hotkey, pressed); };

  auto desktop = GtkDesktop::create(std::move(hooks));
  if (!desktop) fatal("error while building Zembra!: " + desktop.error());
  // Like the state, the desktop lives until the process ends: its notification thread waits on it for good, and
  // destroying it under that thread never returns.
  desktop_ptr = desktop->release();
  restore_displays_on_every_exit(*desktop_ptr);
  app = new App{*state, *desktop_ptr};

  StartupContext startup{args,
                         [](const std::vector<TrayMenuItem>& items) {
                           std::vector<TrayItemSpec> specs;
                           for (const auto& i : items) specs.push_back({i.id, i.text});
                           return desktop_ptr->build_tray(specs, std::string(build::kProductName));
                         },
                         [] { return desktop_ptr->tray_has_host(); }};
  if (auto ok = setup_app(*app, startup); !ok) fatal("Failed to setup app: " + ok.error());

  if (build::kTestBridge) {
    if (const char* address = std::getenv("ZEMBRA_TEST_BRIDGE"); address && *address) {
      if (auto local = folders::local_data()) {
        if (auto started = start_test_bridge(*app, {address, *local, files->get(), service_origin}); !started) {
          log_fmt("[test] bridge could not start: {}", started.error());
        }
      }
    }
  }

  int code = desktop_ptr->run();
  // Every orderly exit leaves the displays with their neutral colours.
  reset_display_gamma();
  return code;
}

}  // namespace
}  // namespace zembra

int main(int argc, char** argv) {
  int code = zembra::run(argc, argv);
  std::fflush(nullptr);
  // Worker threads may still be running; end without tearing down what they use.
  std::_Exit(code);
}
