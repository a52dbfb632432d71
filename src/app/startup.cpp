/*
 * Brings the app from its data folders to the steady state in an order later steps rely on. It
 * opens the log, fixes and creates the clips folder, and removes files a killed run left half
 * written. It then fills the shared state and only after that starts the background loops, the
 * tray, the hotkeys and the updater. The control endpoint and the recorder supervisor come last.
 * Any `TRY` failure returns the error at once, which ends the process.
 */
#include "app/startup.h"

#include <unistd.h>

#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include "app/apply_settings.h"
#include "app/hotkeys.h"
#include "app/neighbours.h"
#include "build_config.h"
#include "clips/game_folders.h"
#include "clips/library.h"
#include "clips/mic_track.h"
#include "clips/replay_save.h"
#include "clips/split_screen.h"
#include "capture/supervisor.h"
#include "core/log.h"
#include "core/login_token.h"
#include "core/settings_file.h"
#include "games/game_tracker.h"
#include "games/playtime.h"
#include "games/stats.h"
#include "integrations/control.h"
#include "integrations/discord.h"
#include "online/service.h"
#include "online/stats_upload.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "screen/display.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// The temporary names of the app's writers in the clips folders: the clip saver, trims, thumbnails, copies
// without the microphone, split-screens, downloads, screenshots and new files.
const std::regex& unfinished_clip_name() {
  // Matched against the whole name, e.g. ".save-1234-7.mp4.part" or ".thumb-1234-7.part"; a name
  // with anything before the dot or after the suffix does not match.
  static const std::regex pattern(
      R"(\.(save-\d+-\d+\.mp4\.part|(trim|thumb|nomic|split|download)-\d+-\d+\.part|shot-\d+-\d+\.[a-z]+\.png|new-\d+-\d+\.tmp))");
  return pattern;
}

// In the data folders also the stores replaced whole: ".<name>.<pid>-<n>.tmp".
const std::regex& unfinished_store_name() {
  // Broad enough to match any dot-name ending in ".<digits>-<digits>.tmp", e.g. ".x.4321-2.tmp",
  // which is why it is applied only in data folders.
  static const std::regex pattern(R"(\..+\.\d+-\d+\.tmp)");
  return pattern;
}

// The pid in an unfinished file's name: the number after the kind ("save-") or after the store's name.
std::optional<std::string> pid_in(std::string_view name) {
  // For ".save-1234-7.mp4.part" the "[a-z]+-" branch takes "save-" and group 1 is "1234". For
  // ".x.4321-2.tmp" the "<name>." branch applies and gives "4321". The result is a string so it
  // compares directly with `own_pid`.
  static const std::regex pid(R"(^\.(?:[a-z]+-|.+\.)(\d+)-\d+)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(name.begin(), name.end(), m, pid)) return std::nullopt;
  return m[1].str();
}

std::size_t remove_unfinished_in(const fs::path& folder, FileSpot spot) {
  const std::string own_pid = std::to_string(::getpid());
  std::size_t removed = 0;
  std::error_code ec;
  // Iteration stops at the first directory error, so a missing folder simply contributes 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    // A name carrying this process's pid may be a file this run is writing now.
    if (!is_unfinished_file_name(name, spot) || pid_in(name) == own_pid) continue;
    // On a status error both checks return false, so such an entry is skipped rather than removed.
    if (it->is_symlink(status_ec) || !it->is_regular_file(status_ec)) continue;
    if (fs::remove(it->path(), status_ec)) ++removed;
  }
  return removed;
}

}  // namespace

bool is_unfinished_file_name(std::string_view name, FileSpot spot) {
  // Clip-writer names count in both kinds of folder; store names count only in data folders.
  if (std::regex_match(name.begin(), name.end(), unfinished_clip_name())) return true;
  return spot == FileSpot::DataFolder && std::regex_match(name.begin(), name.end(), unfinished_store_name());
}

std::size_t remove_unfinished_files(const fs::path& clips_folder, const std::vector<fs::path>& data_folders) {
  // Only one level deep: the clips folder, each direct subfolder, and the ".thumbs" of each.
  std::vector<fs::path> folders{clips_folder, clips_folder / ".thumbs"};
  std::error_code ec;
  for (fs::directory_iterator it(clips_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // The top ".thumbs" is already listed, and symlinked directories are not followed.
    if (it->is_symlink(status_ec) || !it->is_directory(status_ec) || it->path() == clips_folder / ".thumbs") continue;
    folders.push_back(it->path());
    folders.push_back(it->path() / ".thumbs");
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_unfinished_in(folder, FileSpot::ClipsFolder);
  for (const auto& folder : data_folders) removed += remove_unfinished_in(folder, FileSpot::DataFolder);
  return removed;
}

Result<void> setup_app(App app, const StartupContext& context) {
  AppState& state = app.state;
  const std::string version(build::kVersion);

  fs::path roaming = TRY(folders::roaming_data());
  fs::path local = TRY(folders::local_data());
  // Logging is opened before anything below can log.
  init_log(local);
  log_fmt("Zembra! {} starting", version);
  state.buffer_dir = local / "buffer";

  // Copies of clips without their microphone track and split-screen downloads that an earlier run left behind.
  for (auto folder : {nomic_folder(), angles_folder()}) {
    std::error_code ec;
    // Errors are ignored, and a folder that has no path is skipped.
    if (folder) fs::remove_all(*folder, ec);
  }

  LoadedSettings loaded = load_settings(roaming, version);
  Settings& settings = loaded.settings;
  // A reason is returned only when the stored folder was replaced, so `output_dir` already holds
  // the new path by then.
  if (auto reason = replace_unusable_output_dir(settings)) {
    log_fmt("[settings] the stored clips folder was refused ({}); using {}", *reason, settings.output_dir.string());
  }
  {
    std::error_code ec;
    // Created before the cleanup and the asset grant. A failure is ignored, and the cleanup then
    // finds nothing.
    fs::create_directories(settings.output_dir, ec);
  }
  if (std::size_t removed = remove_unfinished_files(settings.output_dir, {roaming, local})) {
    log_fmt("[startup] removed {} unfinished file(s) that an earlier run left behind", removed);
  }
  app.desktop.grant_asset_scope(settings.output_dir);
  // Read from the local copy before it is handed to the shared state; used for autostart and the
  // supervisor thread.
  const bool auto_start = settings.auto_start;
  const bool launch_on_startup = settings.launch_on_startup;
  state.app_volumes->replace(app_volumes_from(settings));

  start_game_tracker();

  state.data_dir = roaming;
  state.token.set(read_login_token(roaming));
  state.clips.set(load_clip_store(roaming));
  state.just_updated.set(loaded.updated ? std::optional<std::string>(version) : std::nullopt);
  state.settings.set(settings);
  // From here on every thread and task may use the state.

  start_squad_feed_loop(app);
  start_playtime(roaming);
  install_display_config(state.settings.with_locked([](Settings& s) { return s.display_config; }));
  start_display_loop();
  fs::path clips_folder = state.settings.with_locked([](Settings& s) { return s.output_dir; });
  std::size_t clip_count =
      state.clips.with_locked([&](const ClipStore& store) { return scan_clips(clips_folder, store).size(); });
  load_lifetime_counters(roaming, clip_count);
  start_stats_upload_loop(app, uploader_timing(test_time_scale()));
  start_discord_presence_loop(app);

  // A tray that cannot be built ends start-up.
  auto toggle_text = TRY(context.build_tray(tray_menu_items()));
  state.tray_toggle.set(std::move(toggle_text));
  if (context.tray_has_host) tell_when_no_tray(app, context.tray_has_host);

  // The filing records in settings.json that it ran: a file the start had to leave alone waits for a later start.
  if (!loaded.protect) move_clips_to_game_folders(app);

  state.settings.with_locked([&](Settings& live) {
    // A hotkey failure is kept in `last_error` but does not stop start-up.
    if (auto registered = register_hotkeys(app, live); !registered) state.last_error.set(registered.error());
  });
  apply_autostart(app, launch_on_startup);

  // Before the window opens, so the page's first update check finds the updater (its first check waits 20 s).
  start_update_check_loop(app);
  // Always taken, so the marker is removed on every start. With it, an update alone does not open
  // the window; "--minimized" still keeps it shut unless there was an update without a marker.
  bool marker = take_update_marker(roaming);
  if ((!marker && loaded.updated) || !started_minimized(context.args)) app.desktop.show_main_window();
  if (loaded.updated) {
    log_fmt("[updates] now running {}", version);
    app.desktop.notify("Zembra! updated", fmt::format("You're on {} now. Open the app to see what's new.", version));
  }

  // Started once the state, tray and hotkeys are in place.
  start_control_endpoint(app, roaming, apply_settings_change);
  // Detached so `setup_app` returns to the main loop.
  std::thread([app, auto_start] { recorder_supervisor(app, auto_start); }).detach();
  start_save_warm_up(app);
  return {};
}

}  // namespace zembra
