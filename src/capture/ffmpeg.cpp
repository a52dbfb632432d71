#include "capture/ffmpeg.h"

#include <system_error>

namespace zembra {

namespace fs = std::filesystem;

fs::path locate_ffmpeg_from(const std::optional<fs::path>& exe) {
  if (exe && exe->has_parent_path()) {
    fs::path beside = exe->parent_path() / "ffmpeg";
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
  }
  return "ffmpeg";
}

const fs::path& locate_ffmpeg() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return locate_ffmpeg_from(ec ? std::nullopt : std::optional<fs::path>(exe));
  }();
  return path;
}

proc::SpawnRequest ffmpeg_command() {
  return proc::SpawnRequest{
      .program = locate_ffmpeg(),
      .args = {"-hide_banner", "-loglevel", "error", "-y"},
      .stdin_mode = proc::Stdio::Null,
      .stdout_mode = proc::Stdio::Null,
      .stderr_mode = proc::Stdio::Null,
      .die_with_app = true,
  };
}

}  // namespace zembra
