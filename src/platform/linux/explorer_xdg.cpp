#include "platform/explorer.h"

#include <gio/gio.h>

#include <string>
#include <thread>

#include "common/spawn.h"

namespace zembra::explorer {

namespace fs = std::filesystem;

namespace {

void xdg_open(std::string target) {
  // "--" is not understood by xdg-open, so a target that could read as an option is made absolute first.
  if (target.starts_with('-')) return;
  (void)proc::launch_detached({.program = "xdg-open", .args = {std::move(target)}});
}

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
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
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

void open_folder(const fs::path& folder) { xdg_open(fs::absolute(folder).string()); }

void open_file(const fs::path& file) { xdg_open(fs::absolute(file).string()); }

void reveal_file(const fs::path& file) {
  std::thread([file] {
    std::string uri = file_uri(file);
    if (uri.empty() || !show_items(uri)) open_folder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  }).detach();
}

void open_web_link(std::string_view url) {
  if (!is_web_link(url)) return;
  xdg_open(std::string(url));
}

}  // namespace zembra::explorer
