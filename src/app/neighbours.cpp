#include "app/neighbours.h"

#include "core/log.h"
#include "platform/desktop.h"

namespace zembra {

void save_clip_thread(App app, bool squad) {
  // Until the clip library exists a save cannot succeed; it fails the way a failed save does.
  (void)squad;
  const std::string error = "Saving clips is not available in this version of Zembra!";
  log_fmt("[clip] save failed: {}", error);
  app.desktop.notify("Couldn't save the clip", error);
}

std::size_t count_clips(const std::filesystem::path&, const ClipStore&) { return 0; }
void move_clips_to_game_folders(App) {}


void start_squad_feed_loop(App) {}
void start_stats_upload_loop(App) {}
void start_discord_presence_loop(App) {}
void start_update_check_loop(App) {}
void start_control_endpoint(App) {}

}  // namespace zembra
