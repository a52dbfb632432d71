#include "clips/mic_track.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// FFmpeg describes an input in a fraction of a second; one still busy after this is stuck on the file.
constexpr auto kProbeLimit = 30s;
// A stream copy of even a long clip takes seconds.
constexpr auto kCopyLimit = 300s;

bool not_older(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// The copy is still good when it was made after the clip's last change.
bool copy_is_current(const fs::path& copy, const fs::path& clip) {
  struct stat copy_st {}, clip_st {};
  if (::stat(copy.c_str(), &copy_st) != 0 || ::stat(clip.c_str(), &clip_st) != 0) return false;
  return not_older(copy_st.st_mtim, clip_st.st_mtim);
}

// FNV-1a: stable across runs and platforms, and enough to tell apart the folders of one user's clips.
std::uint64_t path_hash(const fs::path& path) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : path.native()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

fs::path temporary_copy(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".nomic-{}-{}.part", ::getpid(), counter++);
}

Result<void> create_private_dirs(const fs::path& folder, const fs::path& sub) {
  TRY_VOID(files::create_dirs(sub));
  ::chmod(folder.c_str(), 0700);
  return {};
}

}  // namespace

int count_audio_stream_lines(std::string_view ffmpeg_output) {
  int count = 0;
  for (auto line : text::split_lines(ffmpeg_output)) {
    if (line.find("Stream #") != std::string_view::npos && line.find("Audio:") != std::string_view::npos) ++count;
  }
  return count;
}

bool has_separate_mic_track(const fs::path& clip) {
  proc::SpawnRequest request = ffmpeg_command();
  // No output is named: FFmpeg describes the input and ends with an error, whose code says nothing here. The
  // later "-loglevel" wins, so the description is printed.
  request.args.insert(request.args.end(), {"-loglevel", "info", "-i", clip.string()});
  auto run = proc::run(request, kProbeLimit);
  if (!run) return false;
  return count_audio_stream_lines(text::lossy_utf8(run->err)) >= 3;
}

Result<fs::path> nomic_folder() { return TRY(folders::local_data()) / "Zembra! no mic"; }

fs::path nomic_copy_path(const fs::path& folder, const fs::path& clip) {
  fs::path source = clip.has_parent_path() ? clip.parent_path() : fs::path(".");
  return folder / fmt::format("{:016x}", path_hash(files::resolved(source))) / clip.filename();
}

Result<fs::path> copy_without_mic(const fs::path& clip, const fs::path& folder) {
  if (!has_separate_mic_track(clip)) return fail("This clip has no separate mic track");
  fs::path copy = nomic_copy_path(folder, clip);
  TRY_VOID(create_private_dirs(folder, copy.parent_path()));
  if (copy_is_current(copy, clip)) return copy;

  fs::path part = temporary_copy(copy.parent_path());
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(),
                      {"-i", clip.string(), "-map", "0:v:0", "-map", "0:a:1", "-c", "copy", "-metadata:s:a:0",
                       "title=Game and apps", "-movflags", "+faststart", "-f", "mp4", part.string()});
  auto run = proc::run(request, kCopyLimit);
  if (!run && run.error() != "timed out") return fail(run.error());
  std::error_code ec;
  if (!run || !run->status.success() || !fs::exists(part, ec)) {
    fs::remove(part, ec);
    return fail("Couldn't leave the mic out");
  }
  if (::rename(part.c_str(), copy.c_str()) != 0) return fail(files::os_error(errno));
  return copy;
}

}  // namespace zembra
