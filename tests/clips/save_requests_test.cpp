/*
 * Tests the feedback around saving clips: rounding clip lengths to whole seconds, choosing
 * notification titles and overlay bodies, and the two save paths, the save key and a squad moment.
 * The `Requests` fixture starts each test with an empty recorder slot, so the first save fails
 * with "Instant replay is off". `record()` then fills the slot so the next save succeeds, which
 * lets each test check both outcomes in order.
 */
#include <cmath>
#include <limits>

#include "clip_test_env.h"
#include "clips/save_requests.h"
#include "fakes/app_fixture.h"

namespace zembra::testing {
namespace {

// Halves round up (29.5 → 30). Negatives and NaN clamp to 0. Anything past the 32-bit range,
// infinity included, saturates at 4294967295.
TEST(SaveFeedback, durations_round_half_away_from_zero_within_32_bits) {
  const std::pair<double, std::uint32_t> cases[] = {
      {29.4, 29}, {29.5, 30}, {29.6, 30}, {0.0, 0}, {0.49, 0}, {-3.0, 0}, {std::nan(""), 0},
      {5e9, 4294967295u}, {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (auto [duration, seconds] : cases) EXPECT_EQ(whole_seconds(duration), seconds) << duration;
}

TEST(SaveFeedback, titles_and_bodies) {
  EXPECT_EQ(saved_title(false, false), "Clip saved");
  EXPECT_EQ(saved_title(false, true), "Squad clip saved");
  EXPECT_EQ(saved_title(true, false), "Clip extended");
  // When a clip is both extended and a squad clip, the extended flag wins.
  EXPECT_EQ(saved_title(true, true), "Clip extended");
  Clip clip{.duration = 29.6, .game = "Foo"};
  // 29.6 s rounds to 30, shown after the game name. Without a game the body falls back to "N s
  // replay", and a zero length still prints "0 s".
  EXPECT_EQ(saved_overlay_body(clip), "Foo · 30 s");
  clip.game.reset();
  EXPECT_EQ(saved_overlay_body(clip), "30 s replay");
  clip.duration = 0;
  EXPECT_EQ(saved_overlay_body(clip), "0 s replay");
}

// Short five-second clips, no sound and no popup, so the outcome reaches the user only through
// desktop notifications. The clip store is reloaded and the last save cleared so no earlier test
// leaks in.
struct Requests : AppFixture {
  Requests() {
    Settings s = state.settings.copy();
    s.clip_seconds = 5;
    s.clip_sound = "off";
    s.save_popup = false;  // the user is told by notification
    state.settings.set(s);
    fs::create_directories(state.data_dir);
    state.clips.set(load_clip_store(state.data_dir));
    last_save().set(std::nullopt);
  }
  // Empties the recorder slot so the next fixture starts with replay off.
  ~Requests() { fill_recorder_slot(app, nullptr); }
  void record() {
    // Static, so the 3.5 s stream is built once per process and shared by every `record()` call.
    static const fs::path stream = recorder_stream(test_root(), {.seconds = 3.5, .separate_mic = false});
    auto rec = fake_recorder(dir / "buffer", true);
    use_ram_buffer(*rec, filled_ram_buffer(stream));
    fill_recorder_slot(app, std::move(rec));
  }
};

TEST(SaveFeedback, the_save_key_tells_the_outcome_by_notification) {
  Requests r;
  // With no recorder the save returns an error, yet the user still gets a failure notification.
  auto failed = save_clip_and_notify(r.app, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(r.desktop.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                           {"Couldn't save the clip", "Instant replay is off. Turn it on first."}}));

  r.record();
  // The `true` flag marks a squad save, which picks the "Squad clip saved" title; the body is the
  // new clip's name.
  auto saved = save_clip_and_notify(r.app, true);
  ASSERT_TRUE(saved) << saved.error();
  auto notes = r.desktop.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], (std::pair<std::string, std::string>{"Squad clip saved", saved->clip.name}));
}

TEST(SaveFeedback, a_squad_moment_is_announced_and_its_failure_only_logged) {
  Requests r;
  LogWatch log;
  SquadEvent event{.moment = "m1", .game = "Foo", .seconds = 2, .from = {"Ann"}, .age_ms = 0};
  // A failed squad save shows nothing and only writes both a clip log line and a squad log line
  // naming the sender.
  save_squad_moment(r.app, event);
  EXPECT_TRUE(r.desktop.notifications().empty());
  EXPECT_TRUE(log.contains("[clip] save failed: Instant replay is off. Turn it on first."));
  EXPECT_TRUE(log.contains("[squad] couldn't save Ann's moment: Instant replay is off. Turn it on first."));

  r.record();
  save_squad_moment(r.app, event);
  auto notes = r.desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Saved Ann's moment");
  // The body begins with the event's game name, followed by the rounded length.
  EXPECT_TRUE(notes[0].second.starts_with("Foo ")) << notes[0].second;
}

}  // namespace
}  // namespace zembra::testing
