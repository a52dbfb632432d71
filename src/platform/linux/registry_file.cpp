/*
 * Keeps named values in a JSON file two levels deep, as an object per key that holds its values by
 * name. Each public call takes the one mutex; reads reload the whole file, and writes reload it
 * and then rewrite it whole, so no copy is kept between calls. The file's place is the one given
 * to set_store_path, or else registry.json in the local data folder, or in the working directory
 * when there is none.
 */
#include "platform/registry.h"

#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "platform/folders.h"

namespace zembra::registry {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::mutex g_mutex;
std::optional<fs::path> g_path;

// Callers must hold g_mutex; until a path is set, the default is worked out again on each call.
fs::path path_locked() {
  if (g_path) return *g_path;
  auto local = folders::local_data();
  return local ? *local / "registry.json" : fs::path("registry.json");
}

// A store that cannot be used (not JSON, nested too deeply, too large, not an object) is moved aside as
// "registry.json.bad" (or the next free name), so the app starts without it and refuses it only once.
Json load_locked() {
  fs::path path = path_locked();
  std::error_code ec;
  // A missing file is an empty store and is not an error.
  if (!fs::exists(path, ec)) return Json::object();
  auto text = files::read_file(path, json::kMaxFileBytes);
  auto value = text ? json::parse_args(*text) : Result<Json>(fail(text.error()));
  if (value && value->is_object()) return std::move(*value);
  // Unreadable, unparsable and non-object content all end here; only a regular file is moved
  // aside, so a directory at the path is left alone and an empty store is used.
  if (fs::is_regular_file(path, ec)) (void)files::move_refused_aside(path);
  return Json::object();
}

const Json* find(const Json& store, std::string_view key, std::string_view name) {
  auto k = store.find(std::string(key));
  if (k == store.end() || !k->is_object()) return nullptr;
  auto v = k->find(std::string(name));
  return v == k->end() ? nullptr : &*v;
}

}  // namespace

fs::path store_path() {
  std::lock_guard guard(g_mutex);
  return path_locked();
}

void set_store_path(fs::path path) {
  std::lock_guard guard(g_mutex);
  g_path = std::move(path);
}

std::optional<std::string> read_string(std::string_view key, std::string_view name) {
  std::lock_guard guard(g_mutex);
  Json store = load_locked();
  const Json* v = find(store, key, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) {
  std::lock_guard guard(g_mutex);
  Json store = load_locked();
  const Json* v = find(store, key, name);
  // A value above 0xFFFFFFFF gives nullopt rather than being cut to 32 bits.
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

Result<void> write_dword(std::string_view key, std::string_view name, std::uint32_t value) {
  std::lock_guard guard(g_mutex);
  Json store = load_locked();
  store[std::string(key)][std::string(name)] = value;
  fs::path path = path_locked();
  // The parent folder is created first, so the first write on a fresh install does not fail for
  // want of it.
  TRY_VOID(files::create_dirs(path.parent_path()));
  return files::write_file_atomic(path, json::dump_pretty(store), files::Privacy::Private);
}

}  // namespace zembra::registry
