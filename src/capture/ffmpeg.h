// The FFmpeg program and the base of every FFmpeg run.
//
// The app ships its own FFmpeg beside its executable; without one the system's FFmpeg on PATH is used. The long
// runs (the recorder and the clip saver) must end together with the app: on Linux every child is started from
// one long-lived spawner thread with a parent-death signal (common/spawn), which takes the job object's place.
#pragma once

#include <filesystem>
#include <optional>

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

}  // namespace zembra
