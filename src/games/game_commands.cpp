/*
 * Builds the list of known game names from three sources: apps marked as games in seen_apps, games
 * attached to stored clips, and games that have per-game settings. merge_known_games sorts the
 * names ignoring case, keeps one spelling per name and drops hidden ones. known_games gathers the
 * names and returns the result as JSON.
 */
#include "games/game_commands.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "games/game_tracker.h"

namespace zembra {

std::vector<std::string> merge_known_games(std::vector<std::string> names, const std::vector<std::string>& hidden) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(text::to_lower(name), std::move(name));
  // stable_sort on the lowered key keeps the input order among names that differ only in case. The
  // first-gathered spelling therefore survives, so "Foo" from seen_apps beats "foo" from a clip.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> kept;
  for (auto& [lower, name] : keyed) {
    if (!kept.empty() && text::ascii_iequals(kept.back(), name)) continue;
    kept.push_back(std::move(name));
  }
  // Hidden names match ignoring ASCII case, so hiding "foo" also removes "Foo".
  std::erase_if(kept, [&](const std::string& name) {
    return std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return text::ascii_iequals(h, name); });
  });
  return kept;
}

json::Json known_games(AppState& state) {
  // One source at a time, each lock released before the next is taken.
  std::vector<std::string> names = seen_apps().with_locked([](const std::map<std::string, SeenApp>& seen) {
    std::vector<std::string> games;
    for (const auto& [name, app] : seen) {
      if (app.is_game) games.push_back(name);
    }
    return games;
  });
  state.clips.with_locked([&](const ClipStore& store) {
    for (const auto& [clip, game] : store.games) names.push_back(game);
  });
  state.settings.with_locked([&](const Settings& settings) {
    for (const auto& [game, _] : settings.game_settings) names.push_back(game);
  });
  auto hidden = state.settings.with_locked([](const Settings& settings) { return settings.hidden_games; });
  return json::Json(merge_known_games(std::move(names), hidden));
}

}  // namespace zembra
