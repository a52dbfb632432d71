// The Discord presence: while a game is current and the replay runs, the Discord client shows "Clipping {game}"
// with the time the game became current. A thread talks to the client over its local IPC socket
// ($XDG_RUNTIME_DIR/discord-ipc-0 .. 9) in length-prefixed JSON frames: it connects when there is something to
// show (at most one attempt per 30 s), sends the activity only when it changed, and clears it and disconnects
// when there is nothing to show.
//
// Every wait on the client is bounded (5 s) and ends at once when the thread is asked to stop, so a client that
// never answers can neither hang the thread nor hold up Quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/spawn.h"
#include "core/app_state.h"

namespace zembra {

// A received frame longer than this fails (this length itself is accepted).
inline constexpr std::uint32_t kMaxDiscordFrameBytes = 65536;
inline constexpr int kDiscordSocketCount = 10;

// What the presence shows: the game and the Unix time (whole seconds) at which it became current.
struct PresenceGame {
  std::string name;
  std::int64_t since = 0;
  bool operator==(const PresenceGame&) const = default;
};

// ---- Messages ----

// op (u32 little-endian), payload length (u32 little-endian), payload.
std::string encode_discord_frame(std::uint32_t op, std::string_view payload);
// {"client_id":"…","v":1}
std::string discord_handshake(std::string_view client_id);
// The activity object: assets, buttons, details, timestamps.
json::Json discord_activity(const PresenceGame& game, std::string_view site_url);
// {"args":{"activity":…,"pid":…},"cmd":"SET_ACTIVITY","nonce":"n"}; a null activity clears it.
std::string discord_set_activity(const json::Json& activity, std::uint32_t pid, std::uint64_t nonce);

// ---- The connection ----

struct DiscordIo {
  int stop_fd = -1;  // readable once the thread is asked to stop; every wait ends then
  std::chrono::milliseconds timeout{5000};  // the longest a whole frame may take to send or to arrive
};

struct DiscordConnection {
  proc::UniqueFd socket;
  std::uint64_t nonce = 0;  // activity messages sent on this connection
};

// Opens discord-ipc-{index} in `folder` and makes the handshake (one reply frame, any JSON).
Result<DiscordConnection> discord_connect(const std::filesystem::path& folder, int index, std::string_view client_id,
                                          const DiscordIo& io);
// Reads exactly one frame and parses its payload; a length above the limit or bad JSON fails.
Result<json::Json> discord_read_frame(int fd, const DiscordIo& io);
// Raises the nonce, sends one set-activity frame and reads one reply. A reply whose "evt" is "ERROR" is logged
// ("[discord] activity refused: …") and still counts as sent.
Result<void> discord_send_activity(DiscordConnection& connection, const json::Json& activity, std::uint32_t pid,
                                   const DiscordIo& io);

// ---- The presence ----

struct PresenceConfig {
  std::filesystem::path socket_folder;  // where the client's sockets are
  std::string client_id;                // the Discord application id, 19 decimal digits
  std::string site_url;                 // the button's address
  std::uint32_t pid = 0;
  std::chrono::milliseconds retry_period{30000};  // the least time between two connection attempts
  DiscordIo io;
};

// The presence thread's own state and one cycle of its work.
class DiscordPresence {
 public:
  explicit DiscordPresence(PresenceConfig config) : config_(std::move(config)) {}

  // One cycle: `shown` is what to show now (none: the setting is off, the replay is off or no game is current).
  void cycle(const std::optional<PresenceGame>& shown, std::chrono::steady_clock::time_point now);

  bool connected() const { return connection_.has_value(); }
  // Ends the connection without a word (Quit: the client clears the presence when the socket closes).
  void disconnect();

 private:
  void send_or_drop(const std::string& text, const json::Json& activity);
  void connect_first_socket();

  PresenceConfig config_;
  std::optional<DiscordConnection> connection_;
  std::optional<std::string> last_sent_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
};

// ---- In the app ----

inline constexpr std::chrono::seconds kPresenceCycle{15};

struct PresenceLoopConfig {
  PresenceConfig presence;
  std::chrono::milliseconds cycle{kPresenceCycle};
  // Reads what to show; the default reads the setting, the recorder slot and the current game of `app`.
  std::function<std::optional<PresenceGame>()> what_to_show;
};

// What the app shows: discord_activity (settings lock), the recorder slot (its lock), then the current game,
// each lock let go before the next is taken.
std::optional<PresenceGame> presence_to_show(App app);

// The presence configuration of this app: the sockets in $XDG_RUNTIME_DIR, the build's application id and site.
PresenceConfig app_presence_config();

// Starts the presence thread (a second start does nothing).
void start_discord_presence_loop(App app);
void start_discord_presence_loop(PresenceLoopConfig config);
// Asks the thread to stop and waits for it at most `bound`; it ends its connection without sending anything.
void stop_discord_presence(std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

}  // namespace zembra
