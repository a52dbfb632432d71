/*
 * Maps each command name the pages may call to the function that reads its arguments and runs it,
 * together with how it is to be run. Args wraps one invocation and reads named members from its
 * JSON arguments, turning a missing or mistyped member into an invalid-arguments error that names
 * the key and the command. Each body reads its arguments first with TRY, so the first bad one ends
 * the call before any work is done, then calls into the area that does the work and shapes the
 * result into a JSON or null reply.
 */
#include "shell/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/apply_settings.h"
#include "app/debug_info.h"
#include "app/hotkeys.h"
#include "app/tray.h"
#include "build_config.h"
#include "common/files.h"
#include "capture/audio_commands.h"
#include "capture/mic_list.h"
#include "capture/replay.h"
#include "clips/clip_commands.h"
#include "clips/share_commands.h"
#include "clips/split_screen.h"
#include "core/display_config.h"
#include "core/log.h"
#include "core/settings_json.h"
#include "integrations/streamdeck.h"
#include "online/account.h"
#include "online/banner.h"
#include "online/login.h"
#include "online/pass_through.h"
#include "online/pending_login.h"
#include "online/share.h"
#include "online/social.h"
#include "online/squad.h"
#include "online/admin.h"
#include "integrations/update_commands.h"
#include "games/game_commands.h"
#include "platform/desktop.h"
#include "platform/explorer.h"
#include "common/text.h"
#include "screen/clipboard.h"
#include "screen/display.h"
#include "screen/monitors.h"
#include "screen/snip.h"
#include "screen/snip_finish.h"
#include "screen/sound_commands.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

// ---- Arguments ----

namespace {
// Shared by path arguments read through Args::path and by play_test_sound, which reads its path as
// text.
constexpr std::string_view kNulInPath = "a path cannot hold a NUL character";
}  // namespace

// Null both when the arguments are not a JSON object and when the key is absent; a present JSON
// null is returned as a value.
const Json* Args::member(std::string_view name) const {
  if (!inv_.args.is_object()) return nullptr;
  auto it = inv_.args.find(std::string(name));
  return it == inv_.args.end() ? nullptr : &*it;
}

// Two error wordings: an absent key says "command <name> missing required key <key>", and a value
// the reader rejects carries the reader's message; both are wrapped by invalid_args with the key
// and command names.
template <class T, class Reader>
Result<T> Args::required(std::string_view name, Reader read) const {
  const Json* value = member(name);
  if (!value) {
    return fail(invalid_args(name, inv_.name, fmt::format("command {} missing required key {}", inv_.name, name)));
  }
  auto read_value = read(*value);
  if (!read_value) return fail(invalid_args(name, inv_.name, read_value.error()));
  return std::move(*read_value);
}

Result<std::string> Args::text(std::string_view name) const { return required<std::string>(name, json::read_string); }

Result<fs::path> Args::path(std::string_view name) const {
  return required<fs::path>(name, [](const Json& v) -> Result<fs::path> {
    // A non-string is refused before the NUL check, with the expected type named as "path string".
    if (!v.is_string()) return fail(json::invalid_type(v, "path string"));
    std::string text = v.get<std::string>();
    // The system would read the path only up to the NUL: another file than the one named.
    if (text.find('\0') != std::string::npos) return fail(std::string(kNulInPath));
    return fs::path(std::move(text));
  });
}

Result<bool> Args::boolean(std::string_view name) const { return required<bool>(name, json::read_bool); }
Result<double> Args::number(std::string_view name) const { return required<double>(name, json::read_f64); }
Result<float> Args::number32(std::string_view name) const { return required<float>(name, json::read_f32); }

// Absent and null both read as an empty optional; any other non-string is an error, not an empty
// value.
Result<std::optional<std::string>> Args::optional_text(std::string_view name) const {
  const Json* value = member(name);
  if (!value || value->is_null()) return std::optional<std::string>{};
  auto v = json::read_string(*value);
  if (!v) return fail(invalid_args(name, inv_.name, v.error()));
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<bool>> Args::optional_bool(std::string_view name) const {
  const Json* value = member(name);
  if (!value || value->is_null()) return std::optional<bool>{};
  auto v = json::read_bool(*value);
  if (!v) return fail(invalid_args(name, inv_.name, v.error()));
  return std::optional<bool>(*v);
}

// No type check: any value other than null is passed on as it is.
Result<std::optional<Json>> Args::optional_json(std::string_view name) const {
  const Json* value = member(name);
  if (!value || value->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*value);
}

// Any value, null included, is accepted; only an absent key fails.
Result<Json> Args::any(std::string_view name) const {
  return required<Json>(name, [](const Json& v) -> Result<Json> { return v; });
}

// Settings parse with settings_from_value and display configs with parse_display_config; their
// errors reach the page wrapped by invalid_args like any other reader's.
Result<Settings> Args::settings(std::string_view name) const {
  return required<Settings>(name, settings_from_value);
}

Result<DisplayConfig> Args::display_config(std::string_view name) const {
  return required<DisplayConfig>(name, parse_display_config);
}

// Serialises compactly; bodies that already produce JSON text call Reply::json directly.
Reply reply_json(const Json& value) { return Reply::json(json::dump_compact(value)); }

// ---- Bodies of the shell's own commands ----

namespace {

// Builds the status from the live app and serialises it in one step; that text is the reply body.
Result<Reply> get_status_command(App app, const Args&) { return Reply::json(serialize_status(build_status(app))); }

// Serialises a copy taken from the shared settings; a serialisation failure is reported as "JSON
// error: ...".
Result<Reply> get_settings(App app, const Args&) {
  Settings copy = app.state.settings.copy();
  auto text = serialize_settings(copy);
  if (!text) return fail(fmt::format("JSON error: {}", text.error()));
  return Reply::json(std::move(*text));
}

// The output folder is checked before apply_settings is called, so a refused folder stops the call
// before anything is applied.
Result<Reply> set_settings(App app, const Args& args) {
  Settings settings = TRY(args.settings("settings"));
  TRY_VOID(check_output_dir(settings.output_dir));
  TRY_VOID(apply_settings(app, std::move(settings)));
  return reply_null();
}

// A failure to start comes back as the error reply; stopping has no failure to report.
Result<Reply> start_recording_command(App app, const Args&) {
  TRY_VOID(start_replay(app));
  return reply_null();
}

Result<Reply> stop_recording_command(App app, const Args&) {
  stop_replay(app);
  return reply_null();
}

Result<Reply> app_version(App, const Args&) { return reply_json(Json(std::string(build::kVersion))); }

// std::exchange empties the stored version in the same locked step, so only the first call after
// an update sees it; later calls get null.
Result<Reply> take_just_updated(App app, const Args&) {
  auto version = app.state.just_updated.with_locked([](std::optional<std::string>& v) { return std::exchange(v, {}); });
  return reply_json(version ? Json(*version) : Json(nullptr));
}

Result<Reply> debug_info_command(App app, const Args&) { return reply_json(Json(debug_info(app))); }

// Without a log folder nothing is opened and the call still succeeds.
Result<Reply> open_log_folder(App, const Args&) {
  if (auto dir = log_dir()) explorer::open_folder(*dir);
  return reply_null();
}

// Both folder commands reply null whatever the helper does.
Result<Reply> open_clips_folder_command(App app, const Args&) {
  open_clips_folder(app);
  return reply_null();
}

Result<Reply> open_screenshots_folder_command(App app, const Args&) {
  open_screenshots_folder(app);
  return reply_null();
}

Result<Reply> reveal_clip(App app, const Args& args) {
  // The path is read first; reveal_clip_command runs only with a string path free of NUL.
  TRY_VOID(reveal_clip_command(app, TRY(args.path("path"))));
  return reply_null();
}

// The clip commands return JSON text already, so it goes into the reply unchanged.
Result<Reply> save_clip(App app, const Args&) { return Reply::json(TRY(save_clip_command(app))); }

Result<Reply> list_clips(App app, const Args&) { return Reply::json(TRY(list_clips_command(app))); }

// Arguments are read in order, path then favorite: a missing path is reported even when favorite
// is missing too.
Result<Reply> set_favorite(App app, const Args& args) {
  fs::path path = TRY(args.path("path"));
  bool favorite = TRY(args.boolean("favorite"));
  TRY_VOID(set_favorite_command(app, path, favorite));
  return reply_null();
}

Result<Reply> ensure_thumb(App app, const Args& args) {
  return Reply::json(TRY(ensure_thumb_command(app, TRY(args.path("path")))));
}

Result<Reply> delete_clip(App app, const Args& args) {
  TRY_VOID(delete_clip_command(app, TRY(args.path("path"))));
  return reply_null();
}

// The new name is any string; rename_clip_command gets it as sent and its JSON text is the reply.
Result<Reply> rename_clip(App app, const Args& args) {
  fs::path path = TRY(args.path("path"));
  std::string name = TRY(args.text("name"));
  return Reply::json(TRY(rename_clip_command(app, path, name)));
}

Result<Reply> clip_has_mic(App app, const Args& args) {
  return Reply::json(TRY(clip_has_mic_command(app, TRY(args.path("path")))));
}

Result<Reply> clip_without_mic(App app, const Args& args) {
  return Reply::json(TRY(clip_without_mic_command(app, TRY(args.path("path")))));
}

// All four required arguments are read before the optional mic flag; an absent or null mic is
// passed on as empty.
Result<Reply> trim_clip(App app, const Args& args) {
  fs::path path = TRY(args.path("path"));
  double start = TRY(args.number("start"));
  double end = TRY(args.number("end"));
  bool replace = TRY(args.boolean("replace"));
  std::optional<bool> mic = TRY(args.optional_bool("mic"));
  return Reply::json(TRY(trim_clip_command(app, path, start, end, replace, mic)));
}

Result<Reply> copy_clip_file(App app, const Args& args) {
  fs::path path = TRY(args.path("path"));
  std::optional<bool> mic = TRY(args.optional_bool("mic"));
  TRY_VOID(copy_clip_file_command(app, path, mic));
  return reply_null();
}

Result<Reply> open_url(App, const Args& args) {
  // Not TRY: with it GCC 12 at -O2 takes the text for uninitialised (-Wmaybe-uninitialized).
  auto url = args.text("url");
  if (!url) return std::unexpected(std::move(url).error());
  // A control character (C0 or C1) is no part of a link; a NUL would even cut the text the browser gets to the
  // bare scheme. The NUL is looked for on its own: the text's reading as characters would end there.
  std::u32string chars = text::to_utf32(*url);
  bool plain = url->find('\0') == std::string::npos && std::none_of(chars.begin(), chars.end(), text::is_control);
  bool accepted = (url->starts_with("https://") || url->starts_with("mailto:")) &&
                  url->find('"') == std::string::npos && plain;
  if (!accepted) return fail("Not a web link");
  explorer::open_web_link(*url);
  return reply_null();
}

// Only a registered updater checks, so without one nothing is pending.
Result<Reply> pending_update_command(App, const Args&) {
  auto updater = app_updater();
  return Reply::json(updater ? pending_update(*updater) : write_pending_update(std::nullopt));
}

// Pausing and resuming are separate calls; nothing here counts or pairs them, so the page must
// send resume to get the keys back.
Result<Reply> pause_hotkeys_command(App app, const Args&) {
  pause_hotkeys(app);
  return reply_null();
}

Result<Reply> resume_hotkeys_command(App app, const Args&) {
  resume_hotkeys(app);
  return reply_null();
}

// The settings page shows beside a key why the desktop would not give it to the app.
Result<Reply> hotkey_errors_command(App app, const Args&) {
  // One member per setting whose key was refused, read from a copy of the stored errors; with no
  // refusals the reply is {}.
  Json out = Json::object();
  for (const auto& [setting, reason] : app.state.hotkey_errors.copy()) out[setting] = reason;
  return reply_json(out);
}

// The text is required; an empty string is passed on like any other.
Result<Reply> copy_text_command(App app, const Args& args) {
  std::string text = TRY(args.text("text"));
  TRY_VOID(copy_text(app, std::move(text)));
  return reply_null();
}

Result<Reply> list_mics_command(App, const Args&) { return reply_json(list_mics()); }

Result<Reply> list_audio_apps_command(App, const Args&) { return reply_json(list_audio_apps()); }

Result<Reply> set_app_volume_command(App app, const Args& args) {
  // exe may be absent or null and is then passed on as empty; volume is read as a 32-bit float.
  auto exe = TRY(args.optional_text("exe"));
  float volume = TRY(args.number32("volume"));
  TRY_VOID(set_app_volume(app, std::move(exe), volume));
  return reply_null();
}

// Unlike set_app_volume, exe is required here.
Result<Reply> reset_app_volume_command(App app, const Args& args) {
  std::string exe = TRY(args.text("exe"));
  TRY_VOID(reset_app_volume(app, exe));
  return reply_null();
}

Result<Reply> list_clip_sounds_command(App, const Args&) { return reply_json(list_clip_sounds()); }

// Sound and path are both required strings; the path is checked for NUL here, after all three are
// read, since it arrives as text rather than through Args::path.
Result<Reply> play_test_sound_command(App, const Args& args) {
  std::string sound = TRY(args.text("sound"));
  std::string path = TRY(args.text("path"));
  float volume = TRY(args.number32("volume"));
  if (path.find('\0') != std::string::npos) return fail(invalid_args("path", "play_test_sound", kNulInPath));
  TRY_VOID(play_test_sound(sound, path, volume));
  return reply_null();
}

Result<Reply> streamdeck_info_command(App, const Args&) { return reply_json(streamdeck_info()); }

Result<Reply> streamdeck_install_command(App, const Args&) {
  TRY_VOID(streamdeck_install());
  return reply_null();
}
Result<Reply> known_games_command(App app, const Args&) { return reply_json(known_games(app.state)); }

// Serialises whatever snip is current at the time of the call.
Result<Reply> snip_info_command(App, const Args&) { return reply_json(snip_info_json(current_snip_info())); }

Result<Reply> snip_image_command(App, const Args&) {
  // A byte reply with no headers; the bridge hands its bytes to the page through a one-time raw
  // fetch rather than inside the message.
  return Reply{Reply::Kind::Bytes, TRY(snip_image()), {}};
}

Result<Reply> snip_show_command(App app, const Args&) {
  snip_show(app);
  return reply_null();
}

Result<Reply> snip_close_command(App app, const Args&) {
  close_snip(app);
  return reply_null();
}

Result<Reply> snip_finish_command(App app, const Args& args) {
  // The image arrives as the raw body, not in the JSON arguments; the action comes from an
  // x-action header matched without regard to case, the last such header winning, and stays empty
  // when none is sent.
  const Invocation& call = args.invocation();
  if (!call.raw_body) return fail("no image");
  std::optional<std::string> action;
  for (const auto& [name, value] : call.headers) {
    if (text::ascii_iequals(name, "x-action")) action = value;
  }
  snip_finish(app, *call.raw_body, snip_action(action));
  return reply_null();
}

Result<Reply> list_monitors_command(App, const Args& args) {
  // refresh is required; there is no default.
  bool refresh = TRY(args.boolean("refresh"));
  return reply_json(monitors_json(list_monitors(refresh)));
}

Result<Reply> display_monitors_command(App, const Args&) { return reply_json(display_monitors_json(display_monitors())); }

Result<Reply> set_display_command(App app, const Args& args) {
  // The config is parsed whole before set_display runs; its result is sent back as JSON.
  DisplayConfig config = TRY(args.display_config("config"));
  return reply_json(TRY(set_display(app, config)));
}

// ---- The online account and the social reads ----

Result<Reply> account_me_command(App app, const Args&) { return reply_json(TRY(account_me(app))); }

Result<Reply> account_login_command(App app, const Args& args) {
  std::optional<std::string> provider = TRY(args.optional_text("provider"));
  // link defaults to false when absent or null; provider may be absent.
  bool link = TRY(args.optional_bool("link")).value_or(false);
  return reply_json(TRY(account_login(app, provider, link)));
}

// A login the user gave up on ends its wait; its `account_login` then fails with "Login cancelled".
Result<Reply> account_login_cancel_command(App, const Args&) {
  cancel_pending_logins();
  return reply_null();
}

// The start address the browser was sent to, for when no browser came up: the newest waiting login's, or null.
Result<Reply> account_login_address_command(App, const Args&) {
  auto address = pending_login_address();
  return reply_json(address ? Json(*address) : Json(nullptr));
}

// provider is required here, while account_login takes it as optional.
Result<Reply> account_unlink_command(App app, const Args& args) {
  std::string provider = TRY(args.text("provider"));
  return reply_json(TRY(account_unlink(app, provider)));
}

Result<Reply> account_set_profile_command(App app, const Args& args) {
  // Any JSON value is taken as the patch, null included; shaping it is up to account_set_profile.
  Json patch = TRY(args.any("patch"));
  return reply_json(TRY(account_set_profile(app, patch)));
}

// Replies with a bare JSON boolean.
Result<Reply> account_google_available_command(App, const Args&) {
  return reply_json(Json(account_google_available()));
}

Result<Reply> account_logout_command(App app, const Args&) {
  account_logout(app);
  return reply_null();
}

Result<Reply> delete_account_command(App app, const Args&) {
  TRY_VOID(delete_account(app));
  return reply_null();
}

Result<Reply> account_api_command(App app, const Args& args) {
  std::string method = TRY(args.text("method"));
  std::string path = TRY(args.text("path"));
  // An absent or null body is sent on as JSON null.
  Json body = TRY(args.optional_json("body")).value_or(Json(nullptr));
  return reply_json(TRY(account_api(app, method, path, body)));
}

Result<Reply> feed_get_command(App app, const Args&) { return reply_json(TRY(feed_get(app))); }

Result<Reply> my_badges_command(App app, const Args&) { return reply_json(TRY(my_badges(app))); }

Result<Reply> squad_leaderboard_command(App app, const Args& args) {
  // The period is passed on as text; which periods exist is up to squad_leaderboard.
  std::string period = TRY(args.text("period"));
  return reply_json(TRY(squad_leaderboard(app, period)));
}

Result<Reply> user_profile_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  return reply_json(TRY(user_profile(app, id)));
}

// ---- Squad and administration ----

Result<Reply> squad_get_command(App app, const Args&) { return reply_json(TRY(squad_get(app))); }

Result<Reply> squad_create_command(App app, const Args&) { return reply_json(TRY(squad_create(app))); }

Result<Reply> squad_join_command(App app, const Args& args) {
  std::string code = TRY(args.text("code"));
  return reply_json(TRY(squad_join(app, code)));
}

Result<Reply> squad_leave_command(App app, const Args&) {
  TRY_VOID(squad_leave(app));
  return reply_null();
}

Result<Reply> squad_kick_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  return reply_json(TRY(squad_kick(app, id)));
}

Result<Reply> admin_users_command(App app, const Args&) { return reply_json(TRY(admin_users(app))); }

Result<Reply> admin_set_quota_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  // gb is read as a double, so fractions such as 0.5 are passed on.
  double gb = TRY(args.number("gb"));
  TRY_VOID(admin_set_quota(app, id, gb));
  return reply_null();
}

Result<Reply> admin_force_update_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  TRY_VOID(admin_force_update(app, id));
  return reply_null();
}

Result<Reply> admin_reports_command(App app, const Args&) { return reply_json(TRY(admin_reports(app))); }

Result<Reply> admin_keep_report_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  TRY_VOID(admin_keep_report(app, id));
  return reply_null();
}

// ---- Shares ----

Result<Reply> share_clip(App app, const Args& args) {
  std::string path = TRY(args.text("path"));
  bool mic = TRY(args.boolean("mic"));
  return Reply::json(TRY(share_clip_command(app, path, mic)));
}

Result<Reply> account_shares_command(App app, const Args&) { return Reply::json(TRY(account_shares(app))); }

Result<Reply> delete_share_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  TRY_VOID(delete_share(app, id));
  return reply_null();
}

Result<Reply> react_share_command(App app, const Args& args) {
  // id and emoji are both required strings; the reply is the JSON that react_share returns.
  std::string id = TRY(args.text("id"));
  std::string emoji = TRY(args.text("emoji"));
  return reply_json(TRY(react_share(app, id, emoji)));
}

Result<Reply> report_share_command(App app, const Args& args) {
  std::string id = TRY(args.text("id"));
  std::string reason = TRY(args.text("reason"));
  // The note is required, though it may be an empty string.
  std::string note = TRY(args.text("note"));
  TRY_VOID(report_share(app, id, reason, note));
  return reply_null();
}

Result<Reply> download_shared_clip(App app, const Args& args) {
  std::string url = TRY(args.text("url"));
  std::string title = TRY(args.text("title"));
  // Only the game is optional; url, title and from must be strings.
  std::optional<std::string> game = TRY(args.optional_text("game"));
  std::string from = TRY(args.text("from"));
  return Reply::json(TRY(download_shared_clip_command(app, url, title, game, from)));
}

Result<Reply> split_screen_clip(App app, const Args& args) {
  // As with trim_clip, mic may be absent or null.
  fs::path path = TRY(args.path("path"));
  std::optional<bool> mic = TRY(args.optional_bool("mic"));
  return Reply::json(TRY(split_screen_clip_command(app, path, mic)));
}

Result<Reply> upload_banner_command(App app, const Args& args) {
  // The picture path goes through Args::path, so a path holding NUL never reaches upload_banner.
  fs::path path = TRY(args.path("path"));
  return reply_json(TRY(upload_banner(app, path)));
}

// Shared fallback body for commands with nothing to run; its message becomes the reply's error
// text.
Result<Reply> not_available(App, const Args&) {
  return fail("This is not available in this version of Zembra!");
}

// The updater is registered once the app can reach the service; until then these answer as unavailable.
Result<Reply> check_for_update_command(App app, const Args& args) {
  auto updater = app_updater();
  if (!updater) return not_available(app, args);
  return Reply::json(TRY(check_for_update(*updater)));
}

Result<Reply> install_update_command(App app, const Args& args) {
  auto updater = app_updater();
  // The same fallback as checking: without an updater there is nothing to install.
  if (!updater) return not_available(app, args);
  TRY_VOID(install_update(*updater));
  return reply_null();
}

}  // namespace

// The names are string literals, so the string_view keys stay valid for the whole run. As the
// notes below say, Async keeps a body off the window's thread and Blocking marks bodies that wait
// on the network or another program.
std::unordered_map<std::string_view, Command> shell_command_table() {
  std::unordered_map<std::string_view, Command> table;
  // Each entry pairs how the body is run with the body itself; a name given twice keeps its first
  // entry, since emplace does not overwrite.
  auto add = [&](std::string_view name, Run run, CommandBody body) { table.emplace(name, Command{run, std::move(body)}); };
  add("get_status", Run::Sync, get_status_command);
  add("get_settings", Run::Sync, get_settings);
  // Applying settings may restart the recorder and move clips: never on the window's thread.
  add("set_settings", Run::Async, set_settings);
  add("start_recording", Run::Async, start_recording_command);
  add("stop_recording", Run::Async, stop_recording_command);
  add("app_version", Run::Sync, app_version);
  add("take_just_updated", Run::Sync, take_just_updated);
  add("debug_info", Run::Sync, debug_info_command);
  add("open_log_folder", Run::Sync, open_log_folder);
  add("open_clips_folder", Run::Sync, open_clips_folder_command);
  add("open_screenshots_folder", Run::Sync, open_screenshots_folder_command);
  add("reveal_clip", Run::Sync, reveal_clip);
  add("save_clip", Run::Async, save_clip);
  add("list_clips", Run::Async, list_clips);
  add("set_favorite", Run::Sync, set_favorite);
  add("ensure_thumb", Run::Async, ensure_thumb);
  add("delete_clip", Run::Sync, delete_clip);
  add("rename_clip", Run::Sync, rename_clip);
  add("clip_has_mic", Run::Async, clip_has_mic);
  add("clip_without_mic", Run::Async, clip_without_mic);
  add("trim_clip", Run::Async, trim_clip);
  add("copy_clip_file", Run::Async, copy_clip_file);
  add("open_url", Run::Sync, open_url);
  add("pending_update", Run::Sync, pending_update_command);
  add("check_for_update", Run::Blocking, check_for_update_command);
  add("install_update", Run::Blocking, install_update_command);
  add("pause_hotkeys", Run::Sync, pause_hotkeys_command);
  add("resume_hotkeys", Run::Sync, resume_hotkeys_command);
  add("hotkey_errors", Run::Sync, hotkey_errors_command);
  add("copy_text", Run::Sync, copy_text_command);
  add("list_mics", Run::Async, list_mics_command);
  add("list_audio_apps", Run::Async, list_audio_apps_command);
  add("set_app_volume", Run::Sync, set_app_volume_command);
  add("reset_app_volume", Run::Sync, reset_app_volume_command);
  add("list_clip_sounds", Run::Sync, list_clip_sounds_command);
  add("play_test_sound", Run::Async, play_test_sound_command);
  add("streamdeck_info", Run::Sync, streamdeck_info_command);
  add("streamdeck_install", Run::Sync, streamdeck_install_command);
  add("known_games", Run::Sync, known_games_command);

  add("snip_info", Run::Async, snip_info_command);
  add("snip_image", Run::Sync, snip_image_command);
  add("snip_show", Run::Sync, snip_show_command);
  add("snip_close", Run::Sync, snip_close_command);
  // An upload waits for the network.
  add("snip_finish", Run::Blocking, snip_finish_command);
  add("list_monitors", Run::Async, list_monitors_command);
  add("display_monitors", Run::Async, display_monitors_command);
  add("set_display", Run::Sync, set_display_command);

  add("account_me", Run::Blocking, account_me_command);
  add("account_login", Run::Blocking, account_login_command);
  add("account_login_cancel", Run::Sync, account_login_cancel_command);
  add("account_login_address", Run::Sync, account_login_address_command);
  add("account_unlink", Run::Blocking, account_unlink_command);
  add("account_set_profile", Run::Blocking, account_set_profile_command);
  add("account_google_available", Run::Blocking, account_google_available_command);
  add("account_logout", Run::Blocking, account_logout_command);
  add("delete_account", Run::Blocking, delete_account_command);
  add("account_api", Run::Blocking, account_api_command);
  add("feed_get", Run::Blocking, feed_get_command);
  add("my_badges", Run::Blocking, my_badges_command);
  add("squad_leaderboard", Run::Blocking, squad_leaderboard_command);
  add("user_profile", Run::Blocking, user_profile_command);
  add("share_clip", Run::Blocking, share_clip);
  add("account_shares", Run::Blocking, account_shares_command);
  add("delete_share", Run::Blocking, delete_share_command);
  add("react_share", Run::Blocking, react_share_command);
  add("report_share", Run::Blocking, report_share_command);
  add("download_shared_clip", Run::Blocking, download_shared_clip);
  add("upload_banner", Run::Blocking, upload_banner_command);
  // Downloads the angles, then waits for FFmpeg.
  add("split_screen_clip", Run::Blocking, split_screen_clip);
  add("squad_get", Run::Blocking, squad_get_command);
  add("squad_create", Run::Blocking, squad_create_command);
  add("squad_join", Run::Blocking, squad_join_command);
  add("squad_leave", Run::Blocking, squad_leave_command);
  add("squad_kick", Run::Blocking, squad_kick_command);
  add("admin_users", Run::Blocking, admin_users_command);
  add("admin_set_quota", Run::Blocking, admin_set_quota_command);
  add("admin_force_update", Run::Blocking, admin_force_update_command);
  add("admin_reports", Run::Blocking, admin_reports_command);
  add("admin_keep_report", Run::Blocking, admin_keep_report_command);

  // Commands whose areas have not landed yet answer with a sentence instead of going unanswered.
  const std::pair<std::string_view, Run> later[] = {
      {"play_test_sound", Run::Async}, {"list_clip_sounds", Run::Sync}, {"list_audio_apps", Run::Async},
      {"list_mics", Run::Async}, {"set_app_volume", Run::Sync}, {"reset_app_volume", Run::Sync},
      {"known_games", Run::Sync},
  };
  // try_emplace inserts only names the table lacks, so a body registered above keeps its place and
  // not_available answers only for names missing from it.
  for (const auto& [name, run] : later) table.try_emplace(name, Command{run, not_available});
  return table;
}

}  // namespace zembra
