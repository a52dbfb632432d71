/*
 * Resolves the app's per-user folders by XDG base directory rules: an absolute environment value
 * wins, otherwise a fixed path below home is used. The data folders append build::kAppId.
 * private_temp prefers the runtime folder, and otherwise makes a per-uid folder under the system
 * temp folder and checks that it belongs to this user alone.
 */
#include "platform/folders.h"

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"

#include "build_config.h"

namespace zembra::folders {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values are all ignored, as the XDG rules treat relative paths as
  // invalid.
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> base(const char* env, const char* below_home) {
  if (auto dir = absolute_env(env)) return *dir;
  // Without the variable, the default is joined below home, for example HOME=/home/a gives
  // /home/a/.config.
  if (auto h = home()) return *h / below_home;
  return fail(std::string("the home folder is not known, so ") + env + " cannot be resolved");
}

}  // namespace

std::optional<fs::path> home() {
  // HOME is used only when absolute; otherwise GLib's home folder is used.
  if (auto h = absolute_env("HOME")) return h;
  const char* h = g_get_home_dir();
  if (h && *h) return fs::path(h);
  return std::nullopt;
}

Result<fs::path> config_home() { return base("XDG_CONFIG_HOME", ".config"); }

// TRY passes a failure of config_home on unchanged.
Result<fs::path> roaming_data() { return TRY(config_home()) / std::string(build::kAppId); }

Result<fs::path> local_data() { return TRY(base("XDG_DATA_HOME", ".local/share")) / std::string(build::kAppId); }

std::optional<fs::path> runtime() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<fs::path> private_temp() {
  fs::path dir;
  if (auto run = runtime()) {
    dir = *run / std::string(build::kAppId) / "tmp";
    TRY_VOID(files::create_dirs(dir));
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // The uid in the name keeps users apart in the shared temp folder.
  dir = fs::temp_directory_path() / ("zembra-" + std::to_string(::getuid()));
  // An existing folder is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::os_error(errno));
  struct stat st {};
  // lstat does not follow links, so a symlink planted at this name fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(files::os_error(errno));
  // Another user could have made the folder first; then it is not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("the temporary folder is not private to this user");
  }
  return dir;
}

std::optional<fs::path> videos() {
  // GLib caches the user dirs; read them afresh so a change of the environment is seen.
  g_reload_user_special_dirs_cache();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

}  // namespace zembra::folders
