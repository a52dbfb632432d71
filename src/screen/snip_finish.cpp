/*
 * Finishes an area screenshot once the page hands over the picked area as a PNG. The game is read
 * from the open screenshot's facts before the window closes, because closing forgets them. The
 * chosen action then runs: save, copy or upload. The user is told the outcome by overlay,
 * notification or the clip sound. A failed upload still saves the picture, and the failure notice
 * says where it went.
 */
#include "screen/snip_finish.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/busy_jobs.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "online/api.h"
#include "online/shot_upload.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "screen/clipboard.h"
#include "screen/clipboard_image.h"
#include "screen/overlay.h"
#include "screen/screenshot.h"
#include "screen/screenshot_file.h"
#include "screen/snip.h"
#include "screen/sound.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// Only tab and printable ASCII pass; an empty value passes too, and then matches neither name, so
// it means copy.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The window closed before the upload: when the upload fails, the finished picture would be gone with it. It is
// kept in the screenshots folder, and the notice says so after the failure.
std::string keep_failed_upload(App app, std::string_view png, const std::optional<std::string>& game,
                               const std::string& error) {
  // Joins the error and the save notice with a single space when the error already ends a
  // sentence: "Network down" gives "Network down. Saved as x.png in ~/Pictures", while "Timed
  // out." gives "Timed out. Saved as …".
  const bool ended = !error.empty() && std::string_view(".!?").find(error.back()) != std::string_view::npos;
  const std::string_view gap = ended ? " " : ". ";
  auto saved = save_snip(app, png, game);
  if (!saved) return fmt::format("{}{}The screenshot could not be saved either: {}", error, gap, saved.error());
  return fmt::format("{}{}Saved as {}", error, gap, saved->body);
}

Result<SnipOutcome> perform(App app, std::string_view png, SnipAction action, const std::optional<std::string>& game) {
  // Copy leaves the switch and reaches the final call, so any value the cases do not name also
  // copies.
  switch (action) {
    case SnipAction::Upload: {
      auto uploaded = upload_snip(app, png, game);
      // The upload failed after the window closed, so the picture is saved now and the failure
      // text carries where it went.
      if (!uploaded) return fail(keep_failed_upload(app, png, game, uploaded.error()));
      return uploaded;
    }
    case SnipAction::Save: return save_snip(app, png, game);
    case SnipAction::Copy: break;
  }
  return copy_snip(app, png);
}

void give_feedback(App app, SnipAction action, const Result<SnipOutcome>& outcome,
                   const std::optional<std::string>& game) {
  // The choice is taken before the outcome is checked, because a failure is reported through it
  // too.
  PopupChoice choice = popup_policy(app, game);
  if (!outcome) {
    log_fmt("[snip] {} failed: {}", snip_action_name(action), outcome.error());
    tell_failure(app, choice, "Screenshot failed", "Screenshot failed", outcome.error());
    return;
  }
  // On success an overlay or a notification ends the feedback; only NoPopup goes on to the sound.
  switch (choice) {
    case PopupChoice::Overlay:
      show_overlay(outcome->title, outcome->body, true);
      return;
    case PopupChoice::Notification:
      app.desktop.notify(outcome->title, outcome->body);
      return;
    case PopupChoice::NoPopup: break;
  }
  Settings settings = app.state.settings.copy();
  // The sound stays silent when it is off for everyone, or when the game's own setting for sound
  // is false.
  if (settings.clip_sound == "off") return;
  if (game) {
    auto per_game = find_game_settings(settings.game_settings, *game);
    if (per_game && per_game->sound == false) return;
  }
  play_clip_sound(settings.clip_sound, settings.clip_sound_path, settings.clip_sound_volume);
}

}  // namespace

SnipAction snip_action(const std::optional<std::string>& header) {
  if (!header || !is_header_text(*header)) return SnipAction::Copy;
  if (*header == "save") return SnipAction::Save;
  if (*header == "upload") return SnipAction::Upload;
  return SnipAction::Copy;
}

std::string_view snip_action_name(SnipAction action) {
  switch (action) {
    case SnipAction::Save: return "save";
    case SnipAction::Upload: return "upload";
    case SnipAction::Copy: break;
  }
  return "copy";
}

std::string saved_in(const fs::path& file) {
  std::string folder = file.parent_path().string();
  if (auto home = folders::home()) {
    std::string base = home->string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (folder == base) folder = "~";
    else if (base != "/" && folder.starts_with(base + "/")) folder = "~" + folder.substr(base.size());
  }
  return fmt::format("{} in {}", file.filename().string(), folder);
}

Result<SnipOutcome> save_snip(App app, std::string_view png, const std::optional<std::string>& game) {
  Settings settings = app.state.settings.copy();
  auto saved = TRY(save_screenshot(screenshot_path(settings, game), png));
  return SnipOutcome{"Screenshot saved", saved_in(saved)};
}

Result<SnipOutcome> upload_snip(App app, std::string_view png, const std::optional<std::string>& game) {
  // Both settings are read under one lock, so they come from the same snapshot.
  auto [keep, raw_link] = app.state.settings.with_locked([](const Settings& s) {
    return std::pair{s.keep_shots_forever, s.shot_raw_link};
  });
  std::string token = TRY(require_token(app));
  // A PNG whose size cannot be read is sent as 0 by 0.
  FrameSize size = png_size(png).value_or(FrameSize{0, 0});
  auto share = upload_shot(token, {.png = png, .width = size.width, .height = size.height, .game = game, .keep = keep});
  if (!share) return fail(map_api_error(app, std::move(share).error(), token));
  log_fmt("[snip] uploaded {}", share->url);
  // The direct image link is used only when it is asked for and the server returned a non-empty
  // one; otherwise the share page is used. A clipboard failure is ignored, and the link is still
  // shown.
  std::string link = raw_link && share->image && !share->image->empty() ? *share->image : share->url;
  (void)set_clipboard_text(app, link);
  std::string_view shown = link;
  if (shown.starts_with("https://")) shown.remove_prefix(std::string_view("https://").size());
  return SnipOutcome{"Link copied", std::string(shown)};
}

Result<SnipOutcome> copy_snip(App app, std::string_view png) {
  TRY_VOID(set_clipboard_image(app.desktop, png));
  return SnipOutcome{"Screenshot copied", "Paste it anywhere with Ctrl+V"};
}

void snip_finish(App app, std::string_view png, SnipAction action) {
  // The facts must be read before close_snip forgets them.
  auto info = current_snip_info();
  std::optional<std::string> game = info ? info->game : std::nullopt;
  close_snip(app);
  // The job is held until the action and the feedback are both done.
  BusyJob job;
  auto outcome = perform(app, png, action, game);
  give_feedback(app, action, outcome, game);
}

}  // namespace zembra
