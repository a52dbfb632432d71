#include "online/squad_feed.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "core/events.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "online/api.h"
#include "online/feed_wake.h"
#include "platform/desktop.h"

namespace zembra {

using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<json::Field<SquadFrom>, 1> kFromFields{{
    {"name", [](SquadFrom& f, const Json& v) { return json::read_into(f.name, v, json::read_string); }},
}};

constexpr std::array<json::Field<SquadEvent>, 7> kEventFields{{
    {"type", [](SquadEvent& e, const Json& v) { return json::read_into(e.type, v, json::read_string); }},
    {"moment", [](SquadEvent& e, const Json& v) { return json::read_into(e.moment, v, json::read_string); }},
    {"game", [](SquadEvent& e, const Json& v) { return json::read_into(e.game, v, json::read_string); }},
    {"seconds", [](SquadEvent& e, const Json& v) { return json::read_into(e.seconds, v, json::read_u32); }},
    {"title", [](SquadEvent& e, const Json& v) { return json::read_into(e.title, v, json::read_string); }},
    {"from", [](SquadEvent& e, const Json& v) { return json::read_into(e.from, v, read_squad_from); }},
    {"age_ms", [](SquadEvent& e, const Json& v) { return json::read_into(e.age_ms, v, json::read_u64); }},
}};

Result<std::vector<SquadEvent>> read_event_list(const Json& value) { return json::read_list<SquadEvent>(value, read_squad_event); }

Result<std::optional<std::uint32_t>> read_optional_u32(const Json& value) {
  return json::read_optional<std::uint32_t>(value, json::read_u32);
}

constexpr std::array<json::Field<SquadEvents>, 5> kEventsFields{{
    {"squad", [](SquadEvents& e, const Json& v) { return json::read_into(e.squad, v, json::read_bool); }},
    {"seq", [](SquadEvents& e, const Json& v) { return json::read_into(e.seq, v, json::read_u64); }},
    {"events", [](SquadEvents& e, const Json& v) { return json::read_into(e.events, v, read_event_list); }},
    {"open_reports",
     [](SquadEvents& e, const Json& v) { return json::read_into(e.open_reports, v, read_optional_u32); }},
    {"update_now", [](SquadEvents& e, const Json& v) { return json::read_into(e.update_now, v, json::read_bool); }},
}};

}  // namespace

Result<SquadFrom> read_squad_from(const Json& value) {
  return json::read_record_requiring<SquadFrom>(value, "struct SquadFrom", kFromFields, {"name"});
}

Result<SquadEvent> read_squad_event(const Json& value) {
  return json::read_record_requiring<SquadEvent>(value, "struct SquadEvent", kEventFields, {"from", "age_ms"});
}

Result<SquadEvents> read_squad_events(const Json& value) {
  return json::read_record_requiring<SquadEvents>(value, "struct SquadEvents", kEventsFields, {"squad", "seq", "events"});
}

void emit_reports_changed(App app, std::uint32_t count) { app.desktop.emit(events::kReportsChanged, fmt::format("{}", count)); }

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string squad_events_query(const PollQuery& query) {
  std::string out = fmt::format("v=2&feed={}", query.share_activity ? 1 : 0);
  if (query.after) out += fmt::format("&after={}", *query.after);
  if (query.share_activity && query.game) {
    out += "&game=" + form_urlencode(*query.game) + fmt::format("&since={}", query.since);
  }
  return out;
}

bool same_game(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

FeedTiming feed_timing(double scale) {
  FeedTiming real;
  auto scaled = [scale](std::chrono::milliseconds ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms.count()) * scale));
  };
  FeedTiming out = real;
  out.logged_out = scaled(real.logged_out);
  out.failed = scaled(real.failed);
  out.empty = scaled(real.empty);
  out.recheck = scaled(real.recheck);
  return out;
}

namespace {

struct Snapshot {
  std::optional<std::string> token;
  bool squad_clips = true;
  bool share_activity = true;
};

Snapshot take_snapshot(App app) {
  // Settings first, then the token slot, held together so the two belong to one moment.
  return app.state.settings.with_locked([&](const Settings& settings) {
    return Snapshot{app.state.token.copy(), settings.squad_clips, settings.share_activity};
  });
}

bool game_changed(const std::optional<GameSince>& before, const std::optional<GameSince>& now) {
  if (before.has_value() != now.has_value()) return true;
  return before && before->name != now->name;  // the start time is not compared
}

struct Abandoned {};

// One poll. Every `recheck` while it is open the activity setting and the game are looked at again; a change
// abandons it (its connection dropped), so the next poll tells the service at once.
std::variant<Abandoned, Result<Json>> poll_once(App app, const Snapshot& snap, const PollQuery& query,
                                                const std::optional<GameSince>& game, const FeedTiming& timing,
                                                std::stop_token stop) {
  http::Request request = service_request("GET", "/api/squad/events?" + squad_events_query(query));
  request.bearer = *snap.token;
  // A long poll: the service holds it silent until there is news, within the poll's own total time-out.
  request.total_timeout = timing.poll_limit;
  request.stall_limit = std::nullopt;
  request.min_rate = std::nullopt;
  bool abandoned = false;
  auto next_check = Clock::now() + timing.recheck;
  request.cancelled = [&] {
    if (stop.stop_requested()) return abandoned = true;
    if (Clock::now() < next_check) return false;
    next_check = Clock::now() + timing.recheck;
    bool sharing = app.state.settings.with_locked([](const Settings& s) { return s.share_activity; });
    if (sharing != snap.share_activity || game_changed(game, current_game_since())) abandoned = true;
    return abandoned;
  };
  auto response = http::send(request);
  if (abandoned) return Abandoned{};
  if (!response) return Result<Json>(fail(send_failure_text(response.error())));
  return read_api_reply(*response, ReplyUse::Read);
}

void handle_open_reports(App app, std::optional<std::uint32_t>& known, std::uint32_t n) {
  if (known == n) return;
  emit_reports_changed(app, n);
  if (!known) {
    if (n > 0) {
      app.desktop.notify("Reports waiting", fmt::format("{} reported {} waiting in Admin → Reports.", n,
                                                        n == 1 ? "item is" : "items are"));
    }
  } else if (n > *known) {
    app.desktop.notify("New report", "Someone reported a shared clip or screenshot. Open Admin → Reports to look at it.");
  }
  known = n;
}

bool replay_running(App app) {
  // The footage is set and cleared with the recorder slot, and unlike the slot it is never held for long.
  return app.state.footage.with_locked([](const auto& footage) { return footage != nullptr; });
}

// The teammates' moments this run has taken up, and how many of their saves run now. One answer may carry one
// moment many times, or many moments at once: each save is a full clip, so a moment is saved once and only a few
// saves run side by side.
class MomentSaves {
 public:
  // Whether a save of `moment` may start now; if so it counts as running until finished() is called.
  bool try_start(const std::string& moment) {
    std::lock_guard guard(lock_);
    if (running_ >= kMaxSquadSaves || taken_.contains(moment)) return false;
    taken_.insert(moment);
    ++running_;
    return true;
  }
  bool taken(const std::string& moment) {
    std::lock_guard guard(lock_);
    return taken_.contains(moment);
  }
  void finished() {
    std::lock_guard guard(lock_);
    --running_;
  }

 private:
  std::mutex lock_;
  std::set<std::string> taken_;
  int running_ = 0;
};

// What one answer has told so far: only the first few shares get a notice of their own.
struct AnswerNotices {
  int shares = 0;
};

void notify_share(App app, AnswerNotices& told, const SquadEvent& event) {
  if (++told.shares > kMaxShareNotices) return;
  std::string body = event.game.empty() ? event.title : fmt::format("{} · {}", event.title, event.game);
  app.desktop.notify(fmt::format("{} shared a clip", event.from.name), body);
}

void notify_more_shares(App app, const AnswerNotices& told) {
  if (told.shares <= kMaxShareNotices) return;
  int more = told.shares - kMaxShareNotices;
  app.desktop.notify(fmt::format("And {} more shared clip{}", more, more == 1 ? "" : "s"),
                     fmt::format("Open Squad → Feed to see {}.", more == 1 ? "it" : "them"));
}

void start_save(const FeedHooks& hooks, const std::shared_ptr<MomentSaves>& saves, const SquadEvent& event) {
  if (saves->taken(event.moment)) return;  // saved, or being saved, already
  if (!saves->try_start(event.moment)) {
    log_fmt("[squad] {} clipped {}: not saved, {} squad saves are running", event.from.name, event.game,
            kMaxSquadSaves);
    return;
  }
  std::thread([save = hooks.save_moment, saves, event] {
    save(event);
    saves->finished();
  }).detach();
}

void handle_event(App app, const FeedHooks& hooks, const Snapshot& snap, const SquadEvent& event,
                  const std::shared_ptr<MomentSaves>& saves, AnswerNotices& told) {
  if (event.type == "share") {
    if (!app.state.settings.with_locked([](const Settings& s) { return s.share_notify; })) return;
    notify_share(app, told, event);
    return;
  }
  if (!snap.squad_clips) return;
  if (!app.state.settings.with_locked([](const Settings& s) { return s.squad_clips; })) return;
  if (!replay_running(app)) return;
  if (event.age_ms > 20000) return;
  constexpr std::uint64_t kOwnGameSeconds = 120;
  auto own = cached_current_game(last_game(), kOwnGameSeconds);
  if (own && same_game(*own, event.game)) {
    if (hooks.save_moment) start_save(hooks, saves, event);
    return;
  }
  log_fmt("[squad] {} clipped {}, you're in {}: not saved", event.from.name, event.game, own.value_or("no game"));
}

}  // namespace

void squad_feed_loop(App app, FeedHooks hooks, FeedTiming timing, std::stop_token stop) {
  // The sequence number and the report count belong to the login they were read with: another login (a logout
  // and a login as someone else between two polls) starts from nothing.
  std::optional<std::string> state_login;
  std::optional<std::uint64_t> after;
  std::optional<std::uint32_t> known_reports;
  // Shared with the save threads, which may outlive the loop.
  auto saves = std::make_shared<MomentSaves>();
  auto pause = [](std::chrono::milliseconds length) { (void)wait_for_feed_wake(length); };

  while (!stop.stop_requested()) {
    const Snapshot snap = take_snapshot(app);
    if (snap.token != state_login) {
      after.reset();
      known_reports.reset();
      state_login = snap.token;
    }
    if (!snap.token) {
      pause(timing.logged_out);
      continue;
    }
    const auto started = Clock::now();
    const auto game = current_game_since();
    PollQuery query{.share_activity = snap.share_activity, .after = after, .game = std::nullopt, .since = 0};
    if (game) {
      query.game = game->name;
      query.since = game->since;
    }
    auto polled = poll_once(app, snap, query, game, timing, stop);
    if (std::holds_alternative<Abandoned>(polled)) continue;
    auto reply = std::get<Result<Json>>(std::move(polled));
    // An answer for a login that ended while the poll was held is another account's news (or refusal).
    if (!login_is(app, *snap.token)) continue;
    auto answer = reply ? read_squad_events(*reply) : Result<SquadEvents>(fail(reply.error()));
    if (!answer) {
      // Silent, but an expired login ends here; the next cycle then finds no token.
      if (answer.error().find(kNotLoggedIn) != std::string::npos) (void)map_api_error(app, answer.error(), *snap.token);
      pause(timing.failed);
      continue;
    }

    if (answer->open_reports) handle_open_reports(app, known_reports, *answer->open_reports);
    if (answer->update_now && hooks.start_forced_update) hooks.start_forced_update();
    if (!answer->squad) {
      after.reset();
      pause(timing.logged_out);
      continue;
    }
    const bool sent_after = after.has_value();
    const bool empty_and_fast = answer->events.empty() && sent_after && Clock::now() - started < timing.fast;
    // The first answer's events are old news: it only gives the sequence number to go on from.
    if (sent_after) {
      AnswerNotices told;
      for (const auto& event : answer->events) handle_event(app, hooks, snap, event, saves, told);
      notify_more_shares(app, told);
    }
    after = answer->seq;
    if (empty_and_fast) pause(timing.empty);
  }
}

void start_squad_feed_loop(App app, FeedHooks hooks, FeedTiming timing) {
  std::thread([app, hooks = std::move(hooks), timing] {
    squad_feed_loop(app, hooks, timing, std::stop_token());
  }).detach();
}

}  // namespace zembra
