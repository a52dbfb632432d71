// The games commands of the front end.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "core/app_state.h"

namespace zembra {

// The names of the known games, in the order they were collected: sorted by their lower-cased form (stable),
// a name equal to the one kept before it ignoring ASCII case dropped, then every name in `hidden` (ignoring
// ASCII case) dropped.
std::vector<std::string> merge_known_games(std::vector<std::string> names, const std::vector<std::string>& hidden);

// `known_games`: the games seen in front this run, the games of the clips in the library and the games with
// settings, merged as above. Changes nothing; never fails.
json::Json known_games(AppState& state);

}  // namespace zembra
