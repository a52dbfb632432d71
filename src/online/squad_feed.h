// The squad feed: while the user is logged in, one long poll of "/api/squad/events" after another. The answers
// carry the squad membership, the squad's events (a teammate saved a squad clip, a teammate shared a clip), the
// number of open reports for administrators and an administrator's request to update. Each poll also tells the
// service whether the user shares their activity and which game they play.
//
// What the feed does with a teammate's moment (a save) and with a request to update (the forced update) belongs
// to other areas: the app hands both in as hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// Who caused a feed event.
struct SquadFrom {
  std::string name;
};

// One feed event. Every text in it comes from the network.
struct SquadEvent {
  std::string type = {};      // "share" for a shared clip; anything else is a squad clip
  std::string moment = {};
  std::string game = {};      // the teammate's game
  std::uint32_t seconds = 0;  // the length the teammate's clip asked for
  std::string title = {};     // of a shared clip
  SquadFrom from = {};
  std::uint64_t age_ms = 0;   // since the teammate's moment
};

struct SquadEvents {
  bool squad = false;
  std::uint64_t seq = 0;
  std::vector<SquadEvent> events;
  std::optional<std::uint32_t> open_reports;  // null counts as absent
  bool update_now = false;
};

// The records from a reply's JSON (an object, or an array of the values in declaration order); the failure is
// the JSON reader's description of the first problem.
Result<SquadFrom> read_squad_from(const json::Json& value);
Result<SquadEvent> read_squad_event(const json::Json& value);
Result<SquadEvents> read_squad_events(const json::Json& value);

// Sends "reports-changed" with the count.
void emit_reports_changed(App app, std::uint32_t count);

// What the poll tells the service about the user.
struct PollQuery {
  bool share_activity = true;
  std::optional<std::uint64_t> after;
  std::optional<std::string> game;  // sent only while sharing activity, with `since`
  std::int64_t since = 0;
};
// "v=2&feed=…[&after=…][&game=…&since=…]", form-urlencoded.
std::string squad_events_query(const PollQuery& query);
// A form-urlencoded value: letters, digits and "*-._" as they are, a blank as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view text);

// A teammate's game and the user's are the same when they differ only in the case of ASCII letters.
bool same_game(std::string_view a, std::string_view b);

// A teammate's moment is saved once per run, and at most this many of those saves run at a time; the moments
// that come while they run are not saved.
inline constexpr int kMaxSquadSaves = 2;
// One answer raises at most this many "shared a clip" notices, then one for the rest: "And {} more shared clips".
inline constexpr int kMaxShareNotices = 3;

// The feed's reports to the rest of the app. Each runs on a thread of its own or returns at once.
struct FeedHooks {
  // Saves the teammate's moment (called on a new detached thread).
  std::function<void(SquadEvent)> save_moment;
  // Starts the update an administrator asked for, unless one runs.
  std::function<void()> start_forced_update;
};

struct FeedTiming {
  std::chrono::milliseconds logged_out{std::chrono::seconds(60)};  // also outside a squad
  std::chrono::milliseconds failed{std::chrono::seconds(15)};
  std::chrono::milliseconds empty{std::chrono::seconds(2)};       // after an empty answer that came fast
  std::chrono::milliseconds fast{std::chrono::seconds(1)};
  std::chrono::milliseconds recheck{std::chrono::seconds(10)};    // of the activity setting and the game
  std::chrono::milliseconds poll_limit{std::chrono::seconds(45)};
};
// The real rhythm with its pauses and re-examination made faster by `scale` (tests); the poll's own time-out
// and what counts as fast stay as they are.
FeedTiming feed_timing(double scale);

// The poller, until `stop` (never, in the app).
void squad_feed_loop(App app, FeedHooks hooks, FeedTiming timing, std::stop_token stop);
// The poller on a thread of its own for the rest of the process.
void start_squad_feed_loop(App app, FeedHooks hooks, FeedTiming timing);

}  // namespace zembra
