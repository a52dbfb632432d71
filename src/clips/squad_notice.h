// Telling the squad about the user's own squad clip: the service answers with the moment's id, under which the
// teammates' apps save the same moment; the clip is tagged with it and shown to the front end again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_state.h"

namespace zembra {

struct SquadNotice {
  std::string token;
  std::string game;  // the last game seen within 120 s, not necessarily the clip's
  std::uint32_t seconds = 0;
  std::filesystem::path clip;
};

// POST /api/squad/clip {game, seconds}; a string `moment` in the answer tags the clip (from null) and sends
// "clip-saved" again. Every failure is one log line, an expired login included.
void tell_squad(App app, const SquadNotice& notice);
// tell_squad on a detached thread, when the user takes part in squad clips, is logged in and played a game
// within 120 s; otherwise nothing.
void start_tell_squad(App app, std::uint32_t seconds, const std::filesystem::path& clip);

}  // namespace zembra
