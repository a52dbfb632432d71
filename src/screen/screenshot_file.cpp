/*
 * Builds the screenshot folder and time-stamped file names, then writes bytes or moves a finished
 * file there; both routes make the folder first and let the files helpers try successive names
 * from screenshot_file_name.
 */
#include "screen/screenshot_file.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/time.h"

namespace zembra {

namespace fs = std::filesystem;

fs::path screenshot_folder(const Settings& settings) { return settings.output_dir / "Screenshots"; }

fs::path screenshot_path(const Settings& settings, const std::optional<std::string>& name,
                         std::chrono::system_clock::time_point now) {
  // Falls back to "Screenshot" when naming by game is off or no application name is known.
  const std::string prefix = settings.name_by_game && name ? *name : "Screenshot";
  return screenshot_folder(settings) / fmt::format("{} {}.png", prefix, timefmt::local(now, "%Y-%m-%d %H-%M-%S"));
}

std::string screenshot_file_name(const fs::path& path, int n) {
  // For example, "Game.png" stays "Game.png" for n of 1 or less, and becomes "Game (3).png" for n
  // = 3.
  if (n <= 1) return path.filename().string();
  return fmt::format("{} ({}){}", path.stem().string(), n, path.extension().string());
}

Result<fs::path> save_screenshot(const fs::path& path, std::string_view bytes) {
  TRY_VOID(files::create_dirs(path.parent_path()));
  return files::write_file_new(path.parent_path(), bytes, [&](int n) { return screenshot_file_name(path, n); });
}

Result<fs::path> place_screenshot(const fs::path& finished, const fs::path& path) {
  TRY_VOID(files::create_dirs(path.parent_path()));
  // The callback turns each attempt number into a candidate name in the same folder.
  return files::move_to_new_name(finished, path.parent_path(), [&](int n) { return screenshot_file_name(path, n); });
}

}  // namespace zembra
