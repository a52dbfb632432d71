/*
 * Opens files, folders and web links with xdg-open in a detached process, and reveals a file
 * through the freedesktop FileManager1 ShowItems call on the session bus. Paths are made absolute
 * before use. reveal_file does its blocking D-Bus work on a detached thread and falls back to
 * opening the parent folder when the call fails.
 */
#include "platform/explorer.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/spawn.h"

namespace zembra::explorer {

namespace fs = std::filesystem;

namespace {

// A target starting with '-' is dropped without launching anything, and the launch result is not
// checked.
void xdg_open(std::string target) {
  // "--" is not understood by xdg-open, so a target that could read as an option is made absolute first.
  if (target.starts_with('-')) return;
  (void)proc::launch_detached({.program = "xdg-open", .args = {std::move(target)}});
}

// The absolute form, or nothing for an empty path (which names no file to open).
std::optional<fs::path> absolute_form(const fs::path& path) {
  std::error_code ec;
  // The error_code overload of fs::absolute does not throw. An empty path is not passed to it at
  // all.
  fs::path out = path.empty() ? fs::path() : fs::absolute(path, ec);
  if (ec || out.empty()) return std::nullopt;
  return out;
}

std::string file_uri(const fs::path& path) {
  auto full = absolute_form(path);
  if (!full) return {};
  // GLib allocates the URI, so it is copied and then released with g_free. A failed conversion
  // gives an empty string.
  gchar* uri = g_filename_to_uri(full->c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

bool show_items(const std::string& uri) {
  GError* error = nullptr;
  // g_bus_get_sync hands back a reference to the shared session connection, which is dropped after
  // the call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The arguments are the URI list and an empty startup id. The call waits up to 3000 ms, and it
  // succeeds only when a reply arrives.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool is_web_link(std::string_view url) {
  // Only these three prefixes, compared case-sensitively, count as web links.
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

void open_folder(const fs::path& folder) {
  if (auto full = absolute_form(folder)) xdg_open(full->string());
}

void open_file(const fs::path& file) {
  if (auto full = absolute_form(file)) xdg_open(full->string());
}

void reveal_file(const fs::path& file) {
  // The path is captured by value, so the caller's object may go away. A path that yields no URI
  // does nothing, not even the folder fallback.
  std::thread([file] {
    std::string uri = file_uri(file);
    if (!uri.empty() && !show_items(uri)) open_folder(file.parent_path());
  }).detach();
}

void open_web_link(std::string_view url) {
  // Any other scheme is ignored without opening anything.
  if (!is_web_link(url)) return;
  xdg_open(std::string(url));
}

}  // namespace zembra::explorer
