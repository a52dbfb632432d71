// The FFmpeg program and the base of every FFmpeg run.
//
// The app ships its own FFmpeg beside its executable; without one the system's FFmpeg on PATH is used. The long
// runs (the recorder and the clip saver) must end together with the app: on Linux every child is started from
// one long-lived spawner thread with a parent-death signal (common/spawn), which takes the job object's place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spawn.h"

namespace zembra {

// The FFmpeg next to `exe` when something of that name exists there (a folder counts, and then fails to start),
// else the bare name "ffmpeg", which the spawn resolves on PATH.
std::filesystem::path locate_ffmpeg_from(const std::optional<std::filesystem::path>& exe);

// locate_ffmpeg_from for this program, computed on first use and kept for the life of the process.
const std::filesystem::path& locate_ffmpeg();

// The located FFmpeg with "-hide_banner -loglevel error -y", every standard stream on /dev/null, and the child
// ending with the app. Callers append their arguments and pipe the streams they read.
proc::SpawnRequest ffmpeg_command();

// FFmpeg's progress report ("-progress pipe:1"): blocks of key=value lines on its standard output, each block
// ending with "progress=continue" (or "progress=end" for the last), about twice a second. Fed what FFmpeg writes,
// in pieces of any size, it tells how far into the output FFmpeg is.
class FfmpegProgress {
 public:
  // The arguments that make FFmpeg write the report on its standard output instead of its usual status line.
  static std::vector<std::string> args() { return {"-progress", "pipe:1", "-nostats"}; }

  // The output time in seconds of the last block completed by this piece, if one was.
  std::optional<double> feed(std::string_view piece);

 private:
  std::string line_;                  // a line not yet ended
  std::optional<double> block_time_;  // the time the block being read names so far
};

}  // namespace zembra
