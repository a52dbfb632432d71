/*
 * Finds the FFmpeg program, builds the request every FFmpeg run starts from, and turns FFmpeg's
 * progress report into output times; locate_ffmpeg caches the lookup, and ffmpeg_command uses it.
 */
#include "capture/ffmpeg.h"

#include <charconv>
#include <system_error>

namespace zembra {

namespace fs = std::filesystem;

fs::path locate_ffmpeg_from(const std::optional<fs::path>& exe) {
  // An executable path without a parent skips the look beside it.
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
    // When /proc/self/exe cannot be read, only the bare name is used.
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

std::optional<double> FfmpegProgress::feed(std::string_view piece) {
  std::optional<double> done;
  for (char c : piece) {
    if (c != '\n') {
      line_ += c;
      continue;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "out_time_us" counts microseconds; it reads "N/A" until the first frame is out.
    if (line.starts_with("out_time_us=")) {
      long long us = 0;
      auto value = line.substr(12);
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
      // The whole value must be a non-negative integer: 2500000 gives 2.5 s, while "N/A" fails and
      // keeps the previous time.
      if (ec == std::errc() && end == value.data() + value.size() && us >= 0) block_time_ = us / 1e6;
    } else if (line.starts_with("progress=") && block_time_) {
      // Only the last block completed within the piece is returned.
      done = block_time_;
    }
    line_.clear();
  }
  return done;
}

}  // namespace zembra
