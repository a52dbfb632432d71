/*
 * Supplies the default settings and the checks applied to a chosen clips folder. check_output_dir
 * resolves the path and tests it against a fixed order of cases, each failing with its own
 * sentence. replace_unusable_output_dir runs that check and falls back to default_output_dir.
 * longest_clip_seconds and app_volumes_from derive values from a Settings record without changing
 * it.
 */
#include "core/settings.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/folders.h"

namespace zembra {

std::filesystem::path default_output_dir() {
  // The fallbacks go in order: the Videos folder, then the home folder, then the working folder
  // ".".
  if (auto videos = folders::videos()) return *videos / "Zembra!";
  if (auto home = folders::home()) return *home / "Zembra!";
  return std::filesystem::path(".") / "Zembra!";
}

Settings default_settings() {
  Settings s;
  s.output_dir = default_output_dir();
  return s;
}

namespace {

namespace fs = std::filesystem;

// The system's own folders: a clips folder in one of them, or below, would let the library's commands reach them.
constexpr std::string_view kSystemFolders[] = {"/bin",   "/boot",   "/dev",  "/etc", "/lib", "/lib32", "/lib64",
                                               "/libx32", "/proc", "/sbin", "/sys", "/usr"};
// Folders that hold other folders (everyone's homes, mounted disks, shared scratch space): a folder below one of
// them is fine, the folder itself is not.
constexpr std::string_view kParentFolders[] = {"/home", "/media", "/mnt", "/opt", "/root", "/run",
                                               "/srv",  "/tmp",   "/var"};

// Both data folders are resolved too, so a link into them still counts as inside.
bool is_app_data(const fs::path& real) {
  for (const auto& data : {folders::roaming_data(), folders::local_data()}) {
    if (data && files::path_within(real, files::resolved(*data))) return true;
  }
  return false;
}

}  // namespace

Result<void> check_output_dir(const fs::path& dir) {
  // The empty, relative and NUL checks work on the path as given, before it is resolved.
  if (dir.empty()) return fail("The clips folder cannot be empty.");
  if (!dir.is_absolute()) return fail("The clips folder must be a full path, starting with \"/\".");
  if (dir.native().find('\0') != std::string::npos) return fail("The clips folder cannot hold a NUL character.");
  // Judged where it really leads: a link to "/" is "/".
  const fs::path real = files::resolved(dir);
  // Only "/" itself equals its root path; "/clips" has root path "/" but is not equal to it.
  if (real == real.root_path()) return fail("The clips folder cannot be the root of the file system (\"/\").");
  if (auto home = folders::home(); home && real == files::resolved(*home)) {
    return fail("The clips folder cannot be your home folder itself. Choose a folder inside it.");
  }
  for (std::string_view system : kSystemFolders) {
    // The folder itself and anything below it are refused: "/usr/local/clips" fails here with
    // "/usr".
    if (files::path_within(real, system)) {
      return fail(fmt::format("The clips folder cannot be in the system folder {}.", system));
    }
  }
  for (std::string_view parent : kParentFolders) {
    // This is an exact match only: "/tmp" is refused while "/tmp/clips" passes.
    if (real == parent) {
      return fail(fmt::format("The clips folder cannot be {} itself. Choose a folder inside it.", parent));
    }
  }
  if (is_app_data(real)) return fail("The clips folder cannot be in Zembra!'s own data folder.");
  return {};
}

std::optional<std::string> replace_unusable_output_dir(Settings& settings) {
  auto usable = check_output_dir(settings.output_dir);
  // On success the settings are left unchanged and no reason is returned.
  if (usable) return std::nullopt;
  settings.output_dir = default_output_dir();
  return usable.error();
}

std::uint32_t longest_clip_seconds(const Settings& settings) {
  std::uint32_t longest = settings.clip_seconds;
  for (const auto& [_, game] : settings.game_settings) {
    // A per-game length can raise the result but never lower it below the global clip_seconds.
    if (game.clip_seconds) longest = std::max(longest, *game.clip_seconds);
  }
  // With a global 30 and one game at 900 the result is 600; with a global 2 and no longer game it
  // is 5.
  return std::clamp<std::uint32_t>(longest, 5, 600);
}

// Copies the two volume fields into their own record, apart from the rest of the settings.
AppVolumes app_volumes_from(const Settings& settings) {
  return AppVolumes{settings.app_volumes, settings.other_apps_volume};
}

}  // namespace zembra
