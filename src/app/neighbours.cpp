#include "app/neighbours.h"

#include "clips/save_requests.h"

namespace zembra {

void save_clip_thread(App app, bool squad) { (void)save_clip_and_notify(app, squad); }

std::size_t count_clips(const std::filesystem::path&, const ClipStore&) { return 0; }
void move_clips_to_game_folders(App) {}

void start_squad_feed_loop(App) {}
void start_stats_upload_loop(App) {}
void start_update_check_loop(App) {}

}  // namespace zembra
