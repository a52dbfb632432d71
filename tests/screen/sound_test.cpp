#include <gtest/gtest.h>

#include "common/json.h"
#include "screen/sound_commands.h"

namespace zembra {
namespace {

TEST(ClipSounds, are_the_ten_built_in_pairs_in_order) {
  EXPECT_EQ(json::dump_compact(list_clip_sounds()),
            R"([["chime","Chime"],["pop","Pop"],["ding","Ding"],["shutter","Shutter"],["arcade","Arcade"],)"
            R"(["soft","Soft"],["laser","Laser"],["marimba","Marimba"],["powerup","Power-up"],["blip","Blip"]])");
}

}  // namespace
}  // namespace zembra
