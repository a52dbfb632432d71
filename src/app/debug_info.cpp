/*
 * Builds the plain-text diagnostic report: the version and system lines, the recorder status, the
 * settings as pretty text, and the tails of the FFmpeg log and the app log. Every part degrades to
 * an empty or "-" field rather than failing the report.
 */
#include "app/debug_info.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "build_config.h"
#include "capture/replay.h"
#include "common/files.h"
#include "common/text.h"
#include "core/log.h"
#include "core/settings_file.h"

namespace zembra {

namespace {

// A file's last lines; a missing, unreadable or non-UTF-8 file gives nothing.
std::string file_tail(const std::filesystem::path& path, std::size_t lines) {
  auto content = files::read_file(path);
  // An unreadable file and one that is not valid UTF-8 both yield an empty tail, so the report
  // never embeds broken text.
  if (!content || !text::is_valid_utf8(*content)) return {};
  return text::tail_lines(*content, lines);
}

}  // namespace

std::string system_version_line() {
  // Linux has no "ver" command; uname gives the equivalent line.
  struct utsname u {};
  // A failed uname gives an empty system line instead of an error.
  if (::uname(&u) != 0) return {};
  return text::trim(fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine));
}

std::string debug_info(App app) {
  RecorderStatus status = build_status(app);
  // Serializing under the settings lock reads one consistent record; a failed serialization leaves
  // the section empty.
  std::string settings_text = app.state.settings.with_locked([](Settings& s) {
    auto text = serialize_settings_pretty(s);
    return text ? *text : std::string();
  });
  // The FFmpeg section shows the last 20 lines of ffmpeg.log in the buffer folder, the log section
  // the last 120 lines of zembra.log.
  std::string ffmpeg_tail = file_tail(app.state.buffer_dir / "ffmpeg.log", 20);
  auto logs = log_dir();
  // Without a log folder the log section is empty.
  std::string log_tail = logs ? file_tail(*logs / "zembra.log", 120) : std::string();
  return fmt::format(
      "Zembra! {}\n{}\nRecording: {} | encoder: {} | RAM buffer: {} MB\nLast error: {}\n\n--- settings ---\n{}\n\n"
      "--- ffmpeg ---\n{}\n\n--- log ---\n{}\n",
      build::kVersion, system_version_line(), status.recording ? "true" : "false",
      status.encoder ? *status.encoder : "-", status.buffer_mb, status.error.empty() ? "-" : status.error,
      settings_text, ffmpeg_tail, log_tail);
}

}  // namespace zembra
