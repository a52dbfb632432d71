#include "clips/thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "clips/library.h"
#include "common/files.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Far more than a one-frame grab ever needs, even on a busy machine; a run that takes longer is stuck and is
// ended (a save waits for its thumbnail before it answers).
constexpr auto kThumbnailLimit = 10s;

fs::path temporary_thumbnail(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".thumb-{}-{}.part", ::getpid(), counter++);
}

}  // namespace

fs::path thumbnail_path(const fs::path& clip) {
  fs::path folder = clip.has_parent_path() ? clip.parent_path() : fs::path(".");
  return folder / ".thumbs" / (clip_name(clip).value_or("") + ".jpg");
}

Result<fs::path> new_thumbnail_part(const fs::path& folder) {
  TRY_VOID(files::create_dirs(folder));
  return temporary_thumbnail(folder);
}

std::vector<std::string> thumbnail_output_args(const fs::path& part, std::string_view first_filters) {
  // "-update 1" writes one picture to exactly this name: without it a "%" in the name is read as a pattern.
  return {"-frames:v", "1", "-vf", fmt::format("{}scale=640:-2", first_filters), "-q:v", "3", "-f", "image2", "-c:v",
          "mjpeg", "-update", "1", part.string()};
}

Result<fs::path> render_thumbnail(const fs::path& source, double seconds, const fs::path& folder) {
  fs::path part = TRY(new_thumbnail_part(folder));
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(), {"-ss", fmt::format("{:.3f}", seconds), "-i", source.string()});
  auto output = thumbnail_output_args(part);
  request.args.insert(request.args.end(), output.begin(), output.end());
  auto run = proc::run(request, kThumbnailLimit);
  std::error_code ec;
  if (run && run->status.success() && fs::file_size(part, ec) > 0 && !ec) return part;
  fs::remove(part, ec);
  if (!run && run.error() != "timed out") return fail(run.error());
  return fail("could not create thumbnail");
}

Result<fs::path> make_thumbnail(const fs::path& clip) {
  fs::path thumb = thumbnail_path(clip);
  struct stat st {};
  if (::stat(thumb.c_str(), &st) == 0) return thumb;
  fs::path part = TRY(render_thumbnail(clip, 1.0, thumb.parent_path()));
  if (::rename(part.c_str(), thumb.c_str()) == 0) return thumb;
  std::error_code ec;
  fs::remove(part, ec);
  return fail("could not create thumbnail");
}

}  // namespace zembra
