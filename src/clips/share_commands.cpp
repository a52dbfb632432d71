#include "clips/share_commands.h"

#include <fmt/format.h>

#include <limits>

#include "clips/clip_commands.h"
#include "clips/clip_metadata.h"
#include "clips/game_folders.h"
#include "clips/library.h"
#include "clips/mic_track.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "core/busy_jobs.h"
#include "core/events.h"
#include "online/account.h"
#include "online/api.h"
#include "online/download.h"
#include "online/service.h"
#include "online/share_upload.h"
#include "platform/desktop.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// A shared clip is one the service took, so at most the account's `max_clip`; a download far past that is no
// clip and would only fill the disk.
constexpr std::uint64_t kDownloadCapTimes = 3;
// Without a login (or an account that says nothing) the cap stays where no real clip reaches.
constexpr std::uint64_t kDownloadCapUnknown = 2ull * 1024 * 1024 * 1024;

std::uint64_t shared_clip_cap(App app) {
  auto token = app.state.token.copy();
  if (!token) return kDownloadCapUnknown;
  // Only a hint: a failure here is the download's fallback, never the login's end.
  auto me = me_from_reply(api_get_json(*token, "/api/me"));
  if (!me || me->max_clip == 0) return kDownloadCapUnknown;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return me->max_clip > kMost / kDownloadCapTimes ? kMost : me->max_clip * kDownloadCapTimes;
}

// A title or a sharer that draws nothing leaves nothing, as an empty one does, so the name never reads blank
// nor differs from another only by what does not show.
std::string shown_part(std::string_view text) {
  return trim_blanks(drop_invisible_characters(drop_forbidden_characters(text)));
}

ShareClip described(const Clip& clip) {
  return ShareClip{.title = clip.name, .game = clip.game, .duration = clip.duration, .moment = clip.moment};
}

}  // namespace

Result<std::string> share_clip_command(App app, const std::string& path, bool mic) {
  BusyJob job;
  fs::path clips_folder = app.state.settings.with_locked([](const Settings& s) { return s.output_dir; });
  fs::path clip_path = TRY(clip_in_library(app, path, ClipPresence::MayBeMissing));
  std::string token = TRY(require_token(app));
  auto clip = app.state.clips.with_locked([&](const ClipStore& store) { return build_clip(clip_path, store); });
  if (!clip) return fail("The clip no longer exists");
  std::optional<fs::path> thumbnail;
  if (auto made = make_thumbnail(clip_path)) thumbnail = std::move(*made);
  fs::path video = clip_path;
  fs::path inside = clips_folder;
  if (!mic) {
    inside = TRY(nomic_folder());
    video = TRY(copy_without_mic(clip_path, inside));
  }
  Share share = TRY(upload_share(app, token, described(*clip),
                                 {.progress_path = path, .video = video, .thumbnail = thumbnail, .inside = inside}));
  return write_share(share);
}

Result<std::string> download_shared_clip_command(App app, const std::string& url, const std::string& title,
                                                 const std::optional<std::string>& game, const std::string& from) {
  // What is fetched is the address as the server reads it, which is the one judged.
  auto address = share_site_address(url);
  if (!address) return fail("Not a Zembra! clip");
  auto [clips_folder, by_game] = app.state.settings.with_locked([](const Settings& s) {
    return std::pair{s.output_dir, s.game_folders};
  });
  fs::path folder = game && by_game ? clips_folder / game_folder_name(*game) : clips_folder;
  TRY_VOID(files::create_dirs(folder));
  std::string name = game_folder_name(fmt::format("{} (from {})", shown_part(title), shown_part(from)));

  BusyJob job;
  const std::uint64_t cap = shared_clip_cap(app);
  auto downloaded = download_to_new_file(
      *address, folder, [&name](int n) { return n == 1 ? name + ".mp4" : fmt::format("{} {}.mp4", name, n); },
      http::kStallLimit, cap);
  if (!downloaded) return fail("Download failed: " + downloaded.error());
  auto clip = app.state.clips.with_locked([&](ClipStore& store) {
    if (game) set_clip_game(store, *downloaded, *game);
    return build_clip(*downloaded, store);
  });
  if (!clip) return fail("Download failed");
  app.desktop.emit(events::kClipsMoved, "null");
  return serialize_clip(*clip);
}

}  // namespace zembra
