/*
 * Checks the known-games list: names sorted without ASCII case, one entry per name with the first
 * spelling kept, and names in the second list removed regardless of case. known_games builds it
 * from tracker sightings flagged as games, clip games and settings, minus hidden games.
 */
#include <gtest/gtest.h>

#include "games/game_commands.h"
#include "games/game_tracker.h"

namespace zembra {
namespace {

using Names = std::vector<std::string>;

TEST(KnownGames, sorted_without_case_with_the_first_spelling_kept) {
  EXPECT_EQ(merge_known_games({"cod", "Bar", "apex"}, {}), (Names{"apex", "Bar", "cod"}));
  EXPECT_EQ(merge_known_games({"Foo", "FOO", "foo"}, {}), (Names{"Foo"}));
  EXPECT_EQ(merge_known_games({"FOO", "Foo"}, {}), (Names{"FOO"}));
  // Non-ASCII letters that differ only in case sort together (after ASCII, in byte order) but are two names.
  EXPECT_EQ(merge_known_games({"\u00e9b\u00e8ne", "Zed", "\u00c9b\u00e8ne"}, {}),
            (Names{"Zed", "\u00e9b\u00e8ne", "\u00c9b\u00e8ne"}));
  // bAR removes Bar, while ba only matches whole names and removes nothing.
  EXPECT_EQ(merge_known_games({"Foo", "Bar", "Baz"}, {"bAR", "Qux", "ba"}), (Names{"Baz", "Foo"}));
  EXPECT_TRUE(merge_known_games({}, {"x"}).empty());
}

TEST(KnownGames, the_command_merges_tracker_clips_and_settings) {
  AppState state;
  SteadyTime now = std::chrono::steady_clock::now();
  seen_apps().set({{"Foo", SeenApp{now, true}}, {"Browser", SeenApp{now, false}}, {"apex", SeenApp{now, true}}});
  state.clips.with_locked([](ClipStore& store) {
    store.games = {{"a.mp4", "FOO"}, {"b.mp4", "cod"}, {"c.mp4", "cod"}, {"d.mp4", "Hidden Game"}};
  });
  state.settings.with_locked([](Settings& s) {
    s.game_settings = {{"Bar", GameSettings{}}, {"hidden game", GameSettings{}}};
    s.hidden_games = {"HIDDEN GAME"};
  });
  // Foo keeps the tracker's spelling over the clip's FOO, Browser is left out because it is no
  // game, and Hidden Game is dropped in any case.
  EXPECT_EQ(known_games(state), json::Json::parse(R"(["apex","Bar","cod","Foo"])"));
  // seen_apps is process-wide, so it is cleared so that no later test sees these entries.
  seen_apps().set({});
}

}  // namespace
}  // namespace zembra
