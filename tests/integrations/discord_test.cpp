/*
 * Tests rich presence over the local Discord IPC socket against FakeDiscord, a fake client
 * listening in a temporary socket folder. The frame and message builders are checked byte for
 * byte. DiscordPresence is driven by calling cycle with the current game and an explicit clock
 * time, so connection attempts, 30-second retry spacing, change-only sends and clearing are
 * checked without waiting. The last tests run the background loop started by
 * start_discord_presence_loop and ended by stop_discord_presence, following it with the fake's
 * wait helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "common/json.h"
#include "fakes/discord_fake.h"
#include "integrations/discord.h"
#include "integrations/test_log.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using testing::DiscordAnswer;
using testing::FakeDiscord;
using testing::SocketDir;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientId = "1234567890123456789";

// The pid 4242 appears in every activity message, and the I/O time-out defaults to 5 s.
PresenceConfig config_for(const SocketDir& dir, std::chrono::milliseconds io_timeout = 5000ms) {
  PresenceConfig config;
  config.socket_folder = dir.path();
  config.client_id = std::string(kClientId);
  config.site_url = "https://zembra.app";
  config.pid = 4242;
  config.io.timeout = io_timeout;
  return config;
}

// Builds the expected activity frame with the same site URL and pid as config_for.
std::string activity_frame(std::string_view game, std::int64_t since, std::uint64_t nonce) {
  return discord_set_activity(discord_activity({std::string(game), since}, "https://zembra.app"), 4242, nonce);
}

TEST(DiscordMessages, frames_and_messages_are_written_byte_for_byte) {
  // A frame is the op and the payload length as 32-bit little-endian values, then the payload: 300
  // is 0x012C, so the length bytes are 2c 01 00 00.
  EXPECT_EQ(encode_discord_frame(1, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  EXPECT_EQ(encode_discord_frame(0, std::string(300, 'x')).substr(0, 8), std::string("\0\0\0\0\x2c\x01\0\0", 8));
  EXPECT_EQ(discord_handshake(kClientId), R"({"client_id":"1234567890123456789","v":1})");
  EXPECT_EQ(activity_frame("Café Racer", 1700000000, 1),
            R"({"args":{"activity":{"assets":{"large_image":"logo","large_text":"Zembra!"},)"
            R"("buttons":[{"label":"Get Zembra!","url":"https://zembra.app"}],"details":"Clipping Café Racer",)"
            R"("timestamps":{"start":1700000000}},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"1"})");
  // Clearing sends a null activity, with the nonce as a decimal string.
  EXPECT_EQ(discord_set_activity(json::Json(nullptr), 7, 12),
            R"({"args":{"activity":null,"pid":7},"cmd":"SET_ACTIVITY","nonce":"12"})");
}

// What a running client sees over a whole session: the first three sockets are missing (one is not even a
// socket), so the fourth is used; one message per change; a clearing message before the close; a new
// connection only 30 s after the last attempt, whose nonces start again at "1".
TEST(DiscordPresence, shows_changes_clears_and_reconnects_at_the_thirty_second_pace) {
  SocketDir dir;
  std::ofstream(dir / "discord-ipc-1") << "not a socket";
  // The fake listens on index 3.
  FakeDiscord discord(dir.path(), 3);
  DiscordPresence presence(config_for(dir));
  const Clock::time_point t0 = Clock::now();

  // The first cycle connects: a handshake with op 0, then the activity with op 1 and nonce 1.
  presence.cycle(PresenceGame{"Apex", 100}, t0);
  ASSERT_TRUE(presence.connected());
  auto frames = discord.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, 0u);
  EXPECT_EQ(frames[0].payload, discord_handshake(kClientId));
  EXPECT_EQ(frames[1].op, 1u);
  EXPECT_EQ(frames[1].payload, activity_frame("Apex", 100, 1));

  presence.cycle(PresenceGame{"Apex", 100}, t0 + 15s);
  EXPECT_EQ(discord.frames().size(), 2u) << "an unchanged activity is not sent again";

  // A changed game is sent at once with the next nonce, 2.
  presence.cycle(PresenceGame{"Valorant", 200}, t0 + 30s);
  ASSERT_EQ(discord.frames().size(), 3u);
  EXPECT_EQ(discord.frames()[2].payload, activity_frame("Valorant", 200, 2));

  // No game sends a clearing frame with nonce 3 and then closes the connection.
  presence.cycle(std::nullopt, t0 + 45s);
  EXPECT_FALSE(presence.connected());
  ASSERT_EQ(discord.frames().size(), 4u);
  EXPECT_EQ(discord.frames()[3].payload, discord_set_activity(json::Json(nullptr), 4242, 3));
  EXPECT_TRUE(discord.wait_for_closed(1));

  // Back within 30 s of the last attempt (at t0): nothing yet.
  presence.cycle(PresenceGame{"Apex", 300}, t0 + 29s);
  EXPECT_FALSE(presence.connected());
  // Still only the first connection.
  EXPECT_EQ(discord.connections(), 1);

  // 60 s after the last attempt a second connection opens; its handshake and activity are frames 4
  // and 5, and nonces restart at 1.
  presence.cycle(PresenceGame{"Apex", 300}, t0 + 60s);
  ASSERT_TRUE(presence.connected());
  frames = discord.frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[4].connection, 2);
  EXPECT_EQ(frames[4].op, 0u);
  EXPECT_EQ(frames[5].payload, activity_frame("Apex", 300, 1));
}

// The attempt at t0 finds no socket; the fake appears afterwards, and the next attempt comes
// exactly 30 s later, not at 29 s.
TEST(DiscordPresence, a_client_started_late_is_found_by_the_next_attempt) {
  SocketDir dir;
  DiscordPresence presence(config_for(dir));
  const Clock::time_point t0 = Clock::now();
  presence.cycle(PresenceGame{"Apex", 1}, t0);
  EXPECT_FALSE(presence.connected());

  FakeDiscord discord(dir.path(), 0);
  presence.cycle(PresenceGame{"Apex", 1}, t0 + 29s);
  EXPECT_EQ(discord.connections(), 0);
  presence.cycle(PresenceGame{"Apex", 1}, t0 + 30s);
  EXPECT_TRUE(presence.connected());
  EXPECT_EQ(discord.frames().size(), 2u);
}

TEST(DiscordPresence, a_refusal_is_logged_once_and_the_same_activity_is_not_sent_again) {
  (void)testing::test_log_folder();
  SocketDir dir;
  FakeDiscord discord(dir.path(), 0, DiscordAnswer::Refuse);
  DiscordPresence presence(config_for(dir));
  const Clock::time_point t0 = Clock::now();
  // The refused activity keeps the connection, and the same game 15 s later sends nothing more:
  // only handshake and activity.
  presence.cycle(PresenceGame{"Apex", 1}, t0);
  presence.cycle(PresenceGame{"Apex", 1}, t0 + 15s);
  EXPECT_TRUE(presence.connected());
  EXPECT_EQ(discord.frames().size(), 2u);
  // The log line carries the client's error object as received.
  EXPECT_NE(testing::test_log().find(R"([discord] activity refused: {"code":4000,"message":"no such application"})"),
            std::string::npos)
      << testing::test_log();
}

// A reply the presence cannot take ends the connection: the next change needs a new one.
TEST(DiscordPresence, replies_beyond_the_frame_limit_or_not_json_end_the_connection) {
  struct Case {
    DiscordAnswer answer;
    bool stays_connected;
  };
  // A reply exactly at the frame limit is taken; one past it or not JSON closes the connection.
  for (const Case c : {Case{DiscordAnswer::Largest, true}, Case{DiscordAnswer::Oversized, false},
                       Case{DiscordAnswer::BadJson, false}}) {
    SocketDir dir;
    FakeDiscord discord(dir.path(), 0, c.answer);
    DiscordPresence presence(config_for(dir));
    presence.cycle(PresenceGame{"Apex", 1}, Clock::now());
    EXPECT_EQ(presence.connected(), c.stays_connected) << static_cast<int>(c.answer);
    if (!c.stays_connected) EXPECT_TRUE(discord.wait_for_closed(1));
  }
}

TEST(DiscordPresence, a_client_that_never_answers_costs_one_time_out) {
  SocketDir dir;
  FakeDiscord discord(dir.path(), 0, DiscordAnswer::Silent);
  // A 200 ms I/O time-out bounds the wait for a silent client.
  DiscordPresence presence(config_for(dir, 200ms));
  auto started = Clock::now();
  presence.cycle(PresenceGame{"Apex", 1}, started);
  EXPECT_FALSE(presence.connected());
  EXPECT_TRUE(discord.wait_for_closed(1));
  // The attempt gives up and closes well within 4 s.
  EXPECT_LT(Clock::now() - started, 4s);
}

// The thread waits up to 5 s for a silent client; asking it to stop ends that wait at once.
TEST(DiscordPresence, stopping_the_thread_does_not_wait_for_a_silent_client) {
  SocketDir dir;
  FakeDiscord discord(dir.path(), 0, DiscordAnswer::Silent);
  // Presence config, a 15 s period between cycles and the game source.
  PresenceLoopConfig loop{config_for(dir), 15s, [] { return std::optional<PresenceGame>(PresenceGame{"Apex", 1}); }};
  start_discord_presence_loop(loop);
  ASSERT_TRUE(discord.wait_for_frames(1));  // the handshake, which is never answered
  auto asked = Clock::now();
  // Under 2 s, though the loop is given 3000 ms to stop.
  stop_discord_presence(3000ms);
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_TRUE(discord.wait_for_closed(1));
}

TEST(DiscordPresence, the_loop_shows_the_game_at_once_and_clears_it_when_it_ends) {
  SocketDir dir;
  FakeDiscord discord(dir.path(), 0);
  std::atomic<bool> playing{true};
  // A 50 ms period, with the game read from a flag the test thread changes.
  PresenceLoopConfig loop{config_for(dir), 50ms, [&]() -> std::optional<PresenceGame> {
                            if (!playing) return std::nullopt;
                            return PresenceGame{"Apex", 5};
                          }};
  start_discord_presence_loop(loop);
  ASSERT_TRUE(discord.wait_for_frames(2));
  playing = false;
  ASSERT_TRUE(discord.wait_for_frames(3));
  // The clear goes out on the same connection with nonce 2.
  EXPECT_EQ(discord.frames()[2].payload, discord_set_activity(json::Json(nullptr), 4242, 2));
  EXPECT_TRUE(discord.wait_for_closed(1));
  stop_discord_presence();
  // After stop no new connection sends anything, so the count stays at 3.
  EXPECT_EQ(discord.frames().size(), 3u);
}

}  // namespace
}  // namespace zembra
