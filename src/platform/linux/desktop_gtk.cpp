#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/folders.h"
#include "platform/gtk_app.h"
#include "platform/icon.h"
#include "platform/linux/hotkeys_xcb.h"
#include "platform/linux/resident_pages.h"
#include "platform/linux/web_engine.h"

namespace zembra {

namespace fs = std::filesystem;

// ---- Main loop ----

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, delete_posted);
}

void run_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post_to_main([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

namespace {

// What the web view says when it finds GL switched off: the app switches it off itself (see main.cpp).
constexpr std::string_view kExpectedNotices[] = {"failed to initialize GL"};

std::function<void(const std::string&)>& notice_log() {
  static std::function<void(const std::string&)> log;
  return log;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  for (gsize i = 0; i < count && notice_log(); ++i) {
    if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].length == 0) continue;
    std::string_view message = fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                                    : std::string_view(static_cast<const char*>(fields[i].value),
                                                                       static_cast<std::size_t>(fields[i].length));
    for (auto expected : kExpectedNotices) {
      if (message.find(expected) == std::string_view::npos) continue;
      notice_log()(fmt::format("[window] {}", message));
      return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

void keep_library_notices_in_log(std::function<void(const std::string& line)> log) {
  notice_log() = std::move(log);
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

void show_message_box(const std::string& caption, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// ---- The desktop ----

namespace {

// What the app puts on the clipboard is served from this process while it runs; the main loop hands it to a
// clipboard manager, where one runs, when it ends. A worker gives the main loop about 300 ms to take it.
constexpr auto kClipboardWait = std::chrono::milliseconds(300);

struct ClipboardJob {
  std::function<Result<void>()> put;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<void>> result;
  bool abandoned = false;
};

// Runs `put` on the main loop. A main loop busy for longer than the wait would have the caller wait, so the copy
// is given up instead (and is not made later).
Result<void> put_on_clipboard(std::function<Result<void>()> put) {
  if (on_main_thread()) return put();
  auto job = std::make_shared<ClipboardJob>();
  job->put = std::move(put);
  post_to_main([job] {
    std::lock_guard guard(job->mutex);
    if (job->abandoned) return;
    job->result = job->put();
    job->done.notify_all();
  });
  std::unique_lock lock(job->mutex);
  if (!job->done.wait_for(lock, kClipboardWait, [&] { return job->result.has_value(); })) {
    job->abandoned = true;
    return fail("the clipboard is busy, try again");
  }
  return *job->result;
}

void on_clipboard_text_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer text) {
  gtk_selection_data_set_text(selection, static_cast<const gchar*>(text), -1);
}

void on_clipboard_text_clear(GtkClipboard*, gpointer text) { g_free(text); }

// Replaces whatever the clipboard held (an image, a file list) with the text alone.
Result<void> put_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  gchar* owned = g_strndup(text.data(), text.size());
  gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), on_clipboard_text_get,
                                               on_clipboard_text_clear, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    g_free(owned);
    return fail("could not copy the link");
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

enum FileTarget : guint { kTargetUriList = 1, kTargetGnomeCopied = 2, kTargetPath = 3 };

struct ClipboardFile {
  std::string uri;
  std::string path;
};

void on_clipboard_file_get(GtkClipboard*, GtkSelectionData* data, guint target, gpointer owner) {
  const auto* file = static_cast<const ClipboardFile*>(owner);
  std::string bytes = target == kTargetUriList    ? file->uri + "\r\n"
                      : target == kTargetGnomeCopied ? "copy\n" + file->uri
                                                     : file->path;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

void on_clipboard_file_clear(GtkClipboard*, gpointer owner) { delete static_cast<ClipboardFile*>(owner); }

// The forms a file manager offers for a copied file: the URI list that chat programs read, GNOME's own list with
// its "copy" verb, and the plain path for a text field.
Result<void> put_clipboard_file(const fs::path& path) {
  auto* file = new ClipboardFile{files::file_uri(path), path.string()};
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, kTargetUriList},
                              {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kTargetGnomeCopied},
                              {const_cast<gchar*>("text/plain"), 0, kTargetPath}};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), on_clipboard_file_get,
                                   on_clipboard_file_clear, file)) {
    delete file;
    return fail("could not copy the clip");
  }
  gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
  return {};
}

// The label of the hidden "snip" window made ahead of time; it takes the label "snip" when it is used.
constexpr const char* kPreparedSnip = "snip-prepared";
constexpr int kMainWidth = 1100;
constexpr int kMainHeight = 720;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

std::string desktop_entry_quote(const std::string& arg) {
  // Desktop Entry Exec quoting, then the escaping of the key's string value.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

enum ClipboardTarget : guint { kTargetPng = 1, kTargetBmp = 2 };

struct ClipboardImage {
  std::string png;
  std::string bmp;
};

void on_clipboard_get(GtkClipboard*, GtkSelectionData* data, guint target, gpointer owner) {
  const auto* image = static_cast<const ClipboardImage*>(owner);
  const std::string& bytes = target == kTargetPng ? image->png : image->bmp;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

void on_clipboard_clear(GtkClipboard*, gpointer owner) { delete static_cast<ClipboardImage*>(owner); }

// A file pattern that matches the extension in any case ("wav" -> "*.[wW][aA][vV]"): the toolkit's patterns
// count case, and sound files come as .WAV as often as .wav.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void start_chooser_at(GtkFileChooser* chooser, const fs::path& start) {
  std::error_code ec;
  if (fs::is_directory(start, ec)) {
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  } else if (fs::exists(start, ec)) {
    gtk_file_chooser_set_filename(chooser, start.c_str());
  } else if (start.has_parent_path() && fs::is_directory(start.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
  }
}

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Desktop::FileDialogDone> done(static_cast<Desktop::FileDialogDone*>(data));
  std::vector<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) chosen.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

// Screen pixels to the toolkit's units: GTK on X scales every window by one factor.
void place_window(GtkWindow* window, display::Rect area) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  const int width = std::max(1, area.width / scale);
  const int height = std::max(1, area.height / scale);
  gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
  gtk_window_move(window, area.x / scale, area.y / scale);
}

// Brings a window forward with the server's current time, so the window manager's focus-stealing rule does not
// keep it behind the window the user was in.
void present(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
  } else {
    gtk_window_present(window);
  }
}

// The area screenshot's frozen picture drawn by the app itself: a window over the whole area, above every other,
// that shows the grab under the same veil as the page (black at 45 %) from the key press until the page has
// drawn its own copy. It takes the pointer until the page's window is shown, so a click meant for the picture
// does not reach the program beneath.
constexpr double kSnipVeil = 0.45;
// The page's window draws its first frame under the cover; the cover leaves this long after, so the window's
// pixels are on screen before it goes.
constexpr guint kCoverOverlapMs = 50;
// The page's window is built only once the cover is on screen, or after this long without it.
constexpr auto kCoverFirstDrawWait = std::chrono::milliseconds(500);
// A cover whose page never draws (a page that failed closes the area screenshot itself) leaves after this long.
constexpr guint kCoverLongestMs = 3000;
// A prepared window not used within this time is dropped, and with the last view the web engine's processes end.
constexpr guint kPreparedSnipSeconds = 120;

struct SnipCover {
  GtkWidget* window = nullptr;
  cairo_surface_t* picture = nullptr;
  unsigned generation = 0;
};

void paint_cover(cairo_t* cr, cairo_surface_t* picture) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, 0, 0, 0, kSnipVeil);
  cairo_paint(cr);
}

// The BMP's pixels (blue, green, red, alpha; rows top first, no gaps) as a surface of screen pixels.
cairo_surface_t* cover_picture(const std::string& bmp, int width, int height, int scale) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (width <= 0 || height <= 0 || bmp.size() < 54 + row * static_cast<std::size_t>(height)) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    std::memcpy(out + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                bmp.data() + 54 + static_cast<std::size_t>(y) * row, row);
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, scale, scale);
  return surface;
}

class Impl : public GtkDesktop {
 public:
  explicit Impl(DesktopHooks hooks) : hooks_(std::move(hooks)) {}

  Result<void> init() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_signal_connect(gdk_screen_get_default(), "composited-changed", G_CALLBACK(on_composited_changed), this);
    // A driven test session asks for its view as soon as it starts, so it needs the web engine from the start.
    if (build::kTestBridge && hooks_.automation) web_engine();
    notify_init(std::string(build::kProductName).c_str());
    std::thread([this] { notify_loop(); }).detach();
    install_icon();
    return {};
  }

  // Desktop

  void emit(std::string_view event, std::string payload_json) override {
    std::vector<EventListener> listeners;
    {
      std::lock_guard guard(mutex_);
      listeners = listeners_;
    }
    for (auto& l : listeners) l(std::string(event), payload_json);
    std::string script = fmt::format("window.__ZEMBRA_DISPATCH__ && window.__ZEMBRA_DISPATCH__({}, {});",
                                     nlohmann::json(std::string(event)).dump(), payload_json);
    post_to_main([this, script = std::move(script)] {
      for (auto& [label, w] : windows_) web_engine()->run_script(w.view, script);
    });
  }

  void show_main_window() override {
    post_to_main([this] { show_window("main"); });
  }

  void grant_asset_scope(const fs::path& folder) override {
    if (hooks_.grant_asset_scope) hooks_.grant_asset_scope(folder);
  }

  void grant_asset_file(const fs::path& file) override {
    if (hooks_.grant_asset_file) hooks_.grant_asset_file(file);
  }

  void notify(std::string title, std::string body, std::function<void()> on_failure) override {
    std::lock_guard guard(mutex_);
    notifications_.push_back({std::move(title), std::move(body), std::move(on_failure)});
    notify_wake_.notify_one();
  }

  Result<void> register_hotkey(const Hotkey& hotkey) override {
    auto grabber = hotkey_grabber();
    if (!grabber) return fail(grabber.error());
    return (*grabber)->grab(hotkey);
  }

  void unregister_all_hotkeys() override {
    if (auto grabber = hotkey_grabber()) (*grabber)->ungrab_all();
  }

  Result<void> set_autostart(bool on) override {
    fs::path dir = TRY(folders::config_home()) / "autostart";
    fs::path entry = dir / "zembra.desktop";
    if (!on) {
      std::error_code ec;
      fs::remove(entry, ec);
      if (ec) return fail(files::os_error(ec));
      return {};
    }
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(files::os_error(ec));
    TRY_VOID(files::create_dirs(dir));
    std::string content = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nComment={}\nExec={} --minimized\nIcon=zembra\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        build::kProductName, build::kDescription, desktop_entry_quote(program.string()));
    return files::write_file_atomic(entry, content);
  }

  void set_fullscreen(std::string label, bool on) override {
    post_to_main([this, label, on] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      if (on) gtk_window_fullscreen(GTK_WINDOW(it->second.window));
      else gtk_window_unfullscreen(GTK_WINDOW(it->second.window));
    });
  }

  void open_file_dialog(std::string label, FileDialogOptions options, FileDialogDone done) override {
    post_to_main([this, label = std::move(label), options = std::move(options), done = std::move(done)]() mutable {
      auto it = windows_.find(label);
      GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second.window);
      GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      gtk_file_chooser_set_select_multiple(chooser, options.multiple);
      if (!options.directory) {
        for (const auto& filter : options.filters) {
          GtkFileFilter* f = gtk_file_filter_new();
          gtk_file_filter_set_name(f, filter.name.c_str());
          for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(extension).c_str());
          gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the filter's floating reference
        }
      }
      if (options.default_path) start_chooser_at(chooser, *options.default_path);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
      g_signal_connect(native, "response", G_CALLBACK(on_file_dialog_response), new FileDialogDone(std::move(done)));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
  }

  Result<void> set_clipboard_text(std::string text) override {
    return put_on_clipboard([text = std::move(text)] { return put_clipboard_text(text); });
  }

  Result<void> set_clipboard_file(const fs::path& file) override {
    return put_on_clipboard([file] { return put_clipboard_file(file); });
  }

  Result<void> set_clipboard_image(std::string png, std::string bmp) override {
    bool placed = false;
    run_on_main([&] {
      auto* image = new ClipboardImage{std::move(png), std::move(bmp)};
      GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, kTargetPng},
                                  {const_cast<gchar*>("image/bmp"), 0, kTargetBmp}};
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      placed = gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), on_clipboard_get,
                                           on_clipboard_clear, image);
      if (!placed) {
        delete image;
        return;
      }
      // A clipboard manager may keep the image once we are gone.
      gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
    });
    if (!placed) return fail("could not copy the image");
    return {};
  }

  Result<void> open_snip_window(display::Rect area, std::shared_ptr<const std::string> picture) override {
    bool exists = false;
    bool covered = false;
    run_on_main([&] {
      exists = windows_.contains("snip");
      if (!exists && picture) covered = show_snip_cover(area, *picture);
    });
    if (exists) return {};
    // The cover is drawn once the server has mapped it, on a later turn of the main loop; building the page's
    // window first would hold that turn back while the web engine loads (a second and more the first time).
    if (covered && !on_main_thread()) {
      std::unique_lock lock(cover_mutex_);
      cover_drawn_cv_.wait_for(lock, kCoverFirstDrawWait, [this] { return cover_drawn_; });
    }
    bool built = false;
    run_on_main([&] {
      if (windows_.contains("snip")) {
        built = true;
        return;
      }
      std::optional<Window> w = adopt_prepared_snip_window();
      if (!w) w = build_snip_window("snip", "/index.html?snip");
      if (!w) {
        drop_snip_cover();
        return;
      }
      place_window(GTK_WINDOW(w->window), area);
      built = true;
    });
    if (!built) return fail("the web view could not be loaded");
    return {};
  }

  void prepare_snip_window() override {
    post_to_main([this] {
      if (windows_.contains(kPreparedSnip)) return;
      if (!build_snip_window(kPreparedSnip, "/index.html?snip=ready")) return;
      struct Later {
        Impl* impl;
        unsigned generation;
      };
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kPreparedSnipSeconds, [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        later->impl->drop_prepared_snip_window(later->generation);
        return G_SOURCE_REMOVE;
      }, new Later{this, ++prepared_generation_}, [](gpointer data) { delete static_cast<Later*>(data); });
    });
  }

  void show_window_over(std::string label, display::Rect area) override {
    post_to_main([this, label, area] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      GtkWindow* window = GTK_WINDOW(it->second.window);
      place_window(window, area);
      gtk_widget_show(it->second.window);
      present(window);
      if (label == "snip") hand_over_snip_cover(it->second.window);
    });
  }

  bool focus_window(std::string label) override {
    bool found = false;
    run_on_main([&] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      found = true;
      present(GTK_WINDOW(it->second.window));
    });
    return found;
  }

  std::optional<WindowView> window_view(std::string label) override {
    std::optional<WindowView> view;
    run_on_main([&] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      GtkWidget* widget = it->second.window;
      GdkWindow* gdk = gtk_widget_get_window(widget);
      view = WindowView{gtk_widget_get_visible(widget) != FALSE,
                        gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0,
                        gtk_window_is_active(GTK_WINDOW(widget)) != FALSE};
    });
    return view;
  }

  void destroy_window(std::string label) override {
    post_to_main([this, label] {
      if (label == "snip") drop_snip_cover();
      auto it = windows_.find(label);
      if (it != windows_.end()) gtk_widget_destroy(it->second.window);
    });
  }

  void exit(int code) override {
    post_to_main([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  void add_event_listener(EventListener listener) override {
    std::lock_guard guard(mutex_);
    listeners_.push_back(std::move(listener));
  }

  // Activates the menu's own item, so the item's id and its signal are what a click would go through.
  bool click_tray_item(std::string id) override {
    GtkWidget* item = nullptr;
    {
      std::lock_guard guard(mutex_);
      auto found = tray_items_.find(id);
      if (found == tray_items_.end()) return false;
      item = found->second;
    }
    post_to_main([item] { gtk_menu_item_activate(GTK_MENU_ITEM(item)); });
    return true;
  }

  void close_window(std::string label) override {
    post_to_main([this, label] {
      auto it = windows_.find(label);
      if (it != windows_.end()) gtk_window_close(GTK_WINDOW(it->second.window));
    });
  }

  // GtkDesktop

  Result<std::function<void(const std::string&)>> build_tray(const std::vector<TrayItemSpec>& items,
                                                            const std::string& tooltip) override {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* toggle = nullptr;
    GtkWidget* open = nullptr;
    for (const auto& item : items) {
      GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!widget) return fail("a tray menu item could not be created");
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "zembra-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item_activate), this);
        std::lock_guard guard(mutex_);
        tray_items_[item.id] = widget;
      }
      if (item.id == "toggle") toggle = widget;
      if (item.id == "open") open = widget;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    indicator_ = app_indicator_new(std::string(build::kAppId).c_str(), "zembra",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("the tray icon could not be created");
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, "zembra", tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Indicators open their menu on a click; the middle click opens the window, as a left click would.
    if (open) app_indicator_set_secondary_activate_target(indicator_, open);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::function<void(const std::string&)>([toggle](const std::string& text) {
      if (!toggle) return;
      post_to_main([toggle, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(toggle), text.c_str()); });
    });
  }

  bool tray_has_host() override {
    bool tray = false;
    run_on_main([&] { tray = system_tray_owned(); });
    return tray || status_notifier_host_registered();
  }

  int run() override {
    gtk_main();
    return exit_code_;
  }

 private:
  bool show_snip_cover(display::Rect area, const std::string& bmp) {
    drop_snip_cover();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    const int scale = std::max(1, gtk_widget_get_scale_factor(window));
    cairo_surface_t* picture = cover_picture(bmp, area.width, area.height, scale);
    if (!picture) {
      gtk_widget_destroy(window);
      return false;
    }
    {
      std::lock_guard guard(cover_mutex_);
      cover_drawn_ = false;
    }
    gtk_widget_set_app_paintable(window, TRUE);
    place_window(GTK_WINDOW(window), area);
    g_signal_connect(window, "draw", G_CALLBACK(on_cover_draw), this);
    snip_cover_ = SnipCover{window, picture, snip_cover_.generation + 1};
    gtk_widget_show(window);
    return true;
  }

  static gboolean on_cover_draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->snip_cover_.picture) return TRUE;
    paint_cover(cr, impl->snip_cover_.picture);
    {
      std::lock_guard guard(impl->cover_mutex_);
      impl->cover_drawn_ = true;
    }
    impl->cover_drawn_cv_.notify_all();
    return TRUE;
  }

  void drop_snip_cover() {
    if (!snip_cover_.window) return;
    gtk_widget_destroy(snip_cover_.window);
    cairo_surface_destroy(snip_cover_.picture);
    snip_cover_.window = nullptr;
    snip_cover_.picture = nullptr;
  }

  // The page's window is shown: the cover lets the pointer through to it at once, stays on top until the window
  // has drawn, and then goes.
  void hand_over_snip_cover(GtkWidget* window) {
    if (!snip_cover_.window) return;
    GdkWindow* cover = gtk_widget_get_window(snip_cover_.window);
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(cover, nothing, 0, 0);
    cairo_region_destroy(nothing);
    gdk_window_raise(cover);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_snip_drawn), this);
    drop_cover_after(kCoverLongestMs);
  }

  static gboolean on_snip_drawn(GtkWidget* window, cairo_t*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_snip_drawn), self);
    impl->drop_cover_after(kCoverOverlapMs);
    return FALSE;
  }

  void drop_cover_after(guint ms) {
    struct Later {
      Impl* impl;
      unsigned generation;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean {
      auto* later = static_cast<Later*>(data);
      if (later->impl->snip_cover_.generation == later->generation) later->impl->drop_snip_cover();
      return G_SOURCE_REMOVE;
    }, new Later{this, snip_cover_.generation}, [](gpointer data) { delete static_cast<Later*>(data); });
  }

  // A prepared window still waiting when its time is up leaves. (One prepared later keeps its own time.)
  void drop_prepared_snip_window(unsigned generation) {
    auto it = windows_.find(kPreparedSnip);
    if (it != windows_.end() && generation == prepared_generation_) gtk_widget_destroy(it->second.window);
  }

  Result<HotkeyGrabber*> hotkey_grabber() {
    std::lock_guard guard(grabber_mutex_);
    if (!grabber_) {
      auto opened = HotkeyGrabber::open([this](const Hotkey& h, bool pressed) {
        post_to_main([this, h, pressed] {
          if (hooks_.on_hotkey) hooks_.on_hotkey(h, pressed);
        });
      });
      if (!opened) return fail(opened.error());
      grabber_ = *opened;
    }
    return grabber_;
  }

  // An XEmbed tray (stalonetray, older panels) owns the selection "_NET_SYSTEM_TRAY_S<screen>".
  static bool system_tray_owned() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    Atom selection = gdk_x11_get_xatom_by_name_for_display(display, fmt::format("_NET_SYSTEM_TRAY_S{}", screen).c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
  }

  // A StatusNotifier watcher on the session bus, with a host (a panel that draws the icons) registered with it.
  // A watcher that cannot be asked about its hosts counts as showing them.
  static bool status_notifier_host_registered() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    bool registered = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      registered = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    } else {
      GVariant* owner = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      if (owner) {
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        registered = has;
        g_variant_unref(owner);
      }
    }
    g_object_unref(bus);
    return registered;
  }

  void install_icon() {
    // The tray shows the icon from a file, kept where only this user can write: the runtime folder, or without
    // one the local data folder, never a shared temporary folder that another user could have prepared.
    auto runtime = folders::runtime();
    auto base = runtime ? Result<fs::path>(*runtime / std::string(build::kAppId)) : folders::local_data();
    if (!base) return;
    fs::path dir = *base / "icons";
    if (!files::create_dirs(dir)) return;
    if (files::write_file_atomic(dir / "zembra.png", std::string_view(reinterpret_cast<const char*>(kAppIcon), kAppIconSize))) {
      icon_dir_ = dir.string();
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((dir / "zembra.png").c_str(), &error);
    if (pixbuf) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    } else {
      g_clear_error(&error);
    }
  }

  // A server that reads markup in the body (most do) would take the "&" of "Tom & Jerry", or a "<" in a file
  // name, as markup: the body is escaped for it. The summary is always plain text.
  static std::string body_for_server(const std::string& body) {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
      markup = markup || std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0;
    }
    g_list_free_full(caps, g_free);
    if (!markup) return body;
    // Only what markup reads: quotes and apostrophes stay as they are, which every server shows as written.
    std::string out;
    for (char c : body) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  }

  void notify_loop() {
    for (;;) {
      Notification next;
      {
        std::unique_lock lock(mutex_);
        notify_wake_.wait(lock, [this] { return !notifications_.empty(); });
        next = std::move(notifications_.front());
        notifications_.pop_front();
      }
      std::string body = body_for_server(next.body);
      NotifyNotification* n = notify_notification_new(next.title.c_str(), body.c_str(), "zembra");
      GError* error = nullptr;
      bool shown = notify_notification_show(n, &error);
      if (!shown) {
        if (hooks_.log) {
          hooks_.log(fmt::format("[notify] failed ({}): {}", next.title, error ? error->message : "unknown error"));
        }
        g_clear_error(&error);
      }
      g_object_unref(n);
      if (!shown && next.on_failure) next.on_failure();
    }
  }

  void show_window(const std::string& label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
      gtk_window_deiconify(GTK_WINDOW(it->second.window));
      gtk_widget_show(it->second.window);
      gtk_window_present(GTK_WINDOW(it->second.window));
      return;
    }
    if (label == "main") create_window(label, "Zembra!", "/index.html");
  }

  // The engine's module is loaded once, by the first window that needs it.
  WebEngine* web_engine() {
    if (engine_ || engine_failed_) return engine_;
    std::error_code ec;
    fs::path module = fs::read_symlink("/proc/self/exe", ec).parent_path() / kWebEngineModule;
    files_before_engine_ = mapped_files();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto create = handle ? reinterpret_cast<CreateWebEngine>(dlsym(handle, kCreateWebEngine)) : nullptr;
    if (!create) {
      engine_failed_ = true;
      if (hooks_.log) hooks_.log(fmt::format("[window] the web view could not be loaded: {}", dlerror()));
      return nullptr;
    }
    WebEngineHooks hooks;
    hooks.on_call = hooks_.on_call;
    hooks.serve_app = hooks_.serve_app;
    hooks.automation_view = [this]() -> GtkWidget* {
      show_window("main");
      auto it = windows_.find("main");
      return it == windows_.end() ? nullptr : it->second.view;
    };
    hooks.post_to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
    // The engine's libraries cannot be unloaded, but what the windows read of them need not stay resident.
    hooks.on_released = [this] { drop_file_pages(files_before_engine_); };
    hooks.bridge_script = hooks_.bridge_script;
    hooks.app_origin = hooks_.app_origin;
    hooks.automation = hooks_.automation;
    engine_ = create(std::move(hooks));
    return engine_;
  }

  void create_window(const std::string& label, const std::string& title, const std::string& page) {
    auto w = build_window(label, title, page);
    if (!w) return;
    gtk_window_set_default_size(GTK_WINDOW(w->window), kMainWidth, kMainHeight);
    gtk_widget_set_size_request(w->window, kMinWidth, kMinHeight);
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  }

  std::optional<Window> build_snip_window(const std::string& label, const std::string& page) {
    auto w = build_window(label, "Zembra! screenshot", page);
    if (!w) return std::nullopt;
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_widget_show(w->view);
    return w;
  }

  // The prepared window becomes the "snip" window, even while its page still loads: the page asks for the facts
  // as it starts listening for "snip-start", so it starts whichever comes first. One whose page failed or whose
  // web process ended is dropped.
  std::optional<Window> adopt_prepared_snip_window() {
    auto it = windows_.find(kPreparedSnip);
    if (it == windows_.end()) return std::nullopt;
    Window w = it->second;
    windows_.erase(it);
    if (web_engine()->broken(w.view)) {
      gtk_widget_destroy(w.window);
      return std::nullopt;
    }
    g_object_set_data_full(G_OBJECT(w.window), "zembra-label", g_strdup("snip"), g_free);
    web_engine()->set_label(w.view, "snip");
    windows_["snip"] = w;
    return w;
  }

  // A window holding one web view on the app's page, registered under its label and loading; not shown yet.
  // None when the web engine cannot be loaded.
  std::optional<Window> build_window(const std::string& label, const std::string& title, const std::string& page) {
    WebEngine* engine = web_engine();
    if (!engine) return std::nullopt;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    // Other windows join the main window's web process while it is open.
    auto main = windows_.find("main");
    GtkWidget* sibling = label != "main" && main != windows_.end() ? main->second.view : nullptr;
    GtkWidget* view = engine->create_view(label, page, sibling);
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
    engine->set_opaque(view, !composited);
    if (!paint_logged_) {
      paint_logged_ = true;
      log_paint(composited);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_object_set_data_full(G_OBJECT(window), "zembra-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    windows_[label] = Window{window, view};
    return windows_[label];
  }

  // Without a compositing manager (openbox, i3, or a desktop whose compositing a game turned off) nothing
  // blends a see-through window with what lies behind it: the X server shows whatever the window's pixels held,
  // and where a page is transparent the last frame stays. The views then paint opaque, and follow the manager
  // as it starts or stops.
  static void on_composited_changed(GdkScreen* screen, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const bool composited = gdk_screen_is_composited(screen);
    impl->log_paint(composited);
    if (!impl->engine_) return;
    for (auto& [label, w] : impl->windows_) impl->engine_->set_opaque(w.view, !composited);
  }

  void log_paint(bool composited) {
    if (!hooks_.log) return;
    hooks_.log(composited ? "[window] a compositing manager runs: the windows are see-through"
                          : "[window] no compositing manager runs: the windows are painted opaque");
  }

  static void on_tray_item_activate(GtkMenuItem* item, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zembra-id"));
    if (id && impl->hooks_.on_tray_item) impl->hooks_.on_tray_item(id);
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zembra-label"));
    if (label && impl->hooks_.on_close_request) impl->hooks_.on_close_request(label);
    return FALSE;  // the window closes and is destroyed; the app stays in the tray
  }

  static void on_destroy(GtkWidget* window, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zembra-label"));
    if (!label) return;
    if (std::string_view(label) == "snip") impl->drop_snip_cover();
    // Only the window still registered under the label: a newer one may already have taken it.
    if (auto it = impl->windows_.find(label); it != impl->windows_.end() && it->second.window == window) {
      impl->windows_.erase(it);
      if (impl->hooks_.on_window_destroyed) impl->hooks_.on_window_destroyed(label);
    }
  }

  DesktopHooks hooks_;
  WebEngine* engine_ = nullptr;  // main thread only; loaded with the first window
  bool engine_failed_ = false;
  std::set<std::string> files_before_engine_;  // what the tray-only app maps: its pages stay
  bool paint_logged_ = false;  // the first window says how windows are painted
  std::map<std::string, Window> windows_;  // main thread only
  SnipCover snip_cover_;                   // main thread only
  std::mutex cover_mutex_;                 // guards cover_drawn_
  std::condition_variable cover_drawn_cv_;
  bool cover_drawn_ = false;  // the latest cover has been drawn once
  unsigned prepared_generation_ = 0;       // counts the prepared windows made; main thread only
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> tray_items_;  // by id; the menu lives as long as the app
  std::string icon_dir_;
  int exit_code_ = 0;

  std::mutex mutex_;
  std::vector<EventListener> listeners_;
  std::condition_variable notify_wake_;
  struct Notification {
    std::string title;
    std::string body;
    std::function<void()> on_failure;
  };
  std::deque<Notification> notifications_;

  std::mutex grabber_mutex_;
  HotkeyGrabber* grabber_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<GtkDesktop>> GtkDesktop::create(DesktopHooks hooks) {
  auto impl = std::make_unique<Impl>(std::move(hooks));
  TRY_VOID(impl->init());
  return std::unique_ptr<GtkDesktop>(std::move(impl));
}

}  // namespace zembra
