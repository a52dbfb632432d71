#include "games/game_tracker.h"

namespace zembra {

// FIXME: the game tracker does not follow games yet, so no game is ever current.
std::optional<GameSince> current_game_since(SteadyTime, std::chrono::system_clock::time_point) { return std::nullopt; }

}  // namespace zembra
