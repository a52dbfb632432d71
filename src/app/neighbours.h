// Services of the areas that build on the core (clips, screen tools, games, online, integrations). Each stands
// here with the signature the core calls; until its area lands it does the least that keeps the core's
// behaviour right (a save fails with a clear sentence, a background loop is not started).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/app_state.h"
#include "core/clip_store.h"
#include "core/settings.h"

namespace zembra {

// Clips: the body of the save thread (saves and tells the user the outcome), the library count at start-up and
// the one-time filing of clips into game folders.
void save_clip_thread(App app, bool squad);
std::size_t count_clips(const std::filesystem::path& clips_folder, const ClipStore& store);
void move_clips_to_game_folders(App app);


// Online service and integrations.
void start_squad_feed_loop(App app);
void start_stats_upload_loop(App app);
void start_discord_presence_loop(App app);
void start_update_check_loop(App app);
void start_control_endpoint(App app);

}  // namespace zembra
