#include "screen/screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "common/files.h"
#include "common/spawn.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/desktop.h"
#include "platform/monitors.h"
#include "screen/overlay.h"
#include "screen/screenshot_file.h"
#include "screen/sound.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCaptureFailed = "Couldn't capture the screen";
constexpr std::string_view kSaveFailed = "Couldn't save the screenshot";
// A grab takes a fraction of a second; one that hangs (a stalled X server) is ended rather than holding the
// screenshot key's thread, or a control-endpoint connection, for ever.
constexpr auto kGrabLimit = 20s;
constexpr auto kRescaleLimit = 60s;
constexpr std::uint64_t kApplicationSecondsInFront = 10;

// The application in front, else the one last seen in front within the last 10 seconds.
std::optional<std::string> application_name() {
  if (auto name = foreground_app_name()) return name;
  return cached_current_game(last_foreground_app(), kApplicationSecondsInFront);
}

// A name FFmpeg cannot read as a pattern, unique to this process and shot.
fs::path temporary_path(const fs::path& folder, std::string_view kind) {
  static std::atomic<std::uint64_t> counter{0};
  return folder / fmt::format(".shot-{}-{}.{}.png", ::getpid(), counter.fetch_add(1) + 1, kind);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The last line FFmpeg wrote on its error output, for the log.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// The x11grab input for capture monitor `index`: its place on the X screen.
Result<std::vector<std::string>> grab_input(std::uint32_t index) {
  auto monitors = display::list_monitors();
  if (!monitors) return fail(monitors.error());
  if (index >= monitors->size()) {
    return fail(fmt::format("monitor {} not found: the screen has {} monitor{}", index, monitors->size(),
                            monitors->size() == 1 ? "" : "s"));
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no X display to capture (DISPLAY is not set)");
  const display::MonitorRect& m = (*monitors)[index];
  return std::vector<std::string>{"-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                  fmt::format("{}x{}", m.width, m.height), "-i",
                                  fmt::format("{}+{},{}", display, m.x, m.y)};
}

// One FFmpeg run after the common first arguments: it did its job, could not be started (`detail` is the
// system's text) or failed (`detail` is its own last error line or the time-out, for the log).
struct FfmpegRun {
  enum class Outcome { Done, NotStarted, Failed } outcome = Outcome::Done;
  std::string detail;
};

// FFmpeg runs inside the screenshot folder and is given bare file names of our making: a "%" anywhere in the
// clips folder's path never reaches it.
FfmpegRun run_ffmpeg(const fs::path& folder, std::vector<std::string> args, std::chrono::milliseconds limit) {
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.working_dir = folder;
  auto output = proc::run(std::move(request), limit);
  if (!output && output.error() == "timed out") return {FfmpegRun::Outcome::Failed, "ffmpeg did not finish in time"};
  if (!output) return {FfmpegRun::Outcome::NotStarted, output.error()};
  if (!output->status.success()) {
    return {FfmpegRun::Outcome::Failed,
            fmt::format("ffmpeg exited with status {}: {}", output->status.code, last_line(output->err))};
  }
  return {};
}

Result<void> grab_frame(std::uint32_t monitor, const fs::path& temporary) {
  auto input = grab_input(monitor);
  if (!input) {
    log_fmt("[screenshot] {}", input.error());
    return fail(std::string(kCaptureFailed));
  }
  std::vector<std::string> args = std::move(*input);
  args.insert(args.end(), {"-frames:v", "1", "-update", "1", temporary.filename().string()});
  FfmpegRun grab = run_ffmpeg(temporary.parent_path(), std::move(args), kGrabLimit);
  if (grab.outcome == FfmpegRun::Outcome::NotStarted) return fail(grab.detail);
  std::error_code ec;
  bool written = grab.outcome == FfmpegRun::Outcome::Done && fs::is_regular_file(temporary, ec);
  if (!written) {
    if (!grab.detail.empty()) log_fmt("[screenshot] {}", grab.detail);
    remove_quietly(temporary);
    return fail(std::string(kCaptureFailed));
  }
  return {};
}

std::optional<FrameSize> read_frame_size(const fs::path& png) {
  proc::UniqueFd file(::open(png.c_str(), O_RDONLY | O_CLOEXEC));
  std::string head(24, '\0');
  if (!file || ::read(file.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) return std::nullopt;
  return png_size(head);
}

// The frame rescaled into a second temporary file, which then takes the final name (or the next free one).
Result<fs::path> rescale_into_place(const fs::path& temporary, FrameSize size, const fs::path& final_path) {
  fs::path scaled = temporary_path(final_path.parent_path(), "scaled");
  FfmpegRun rescale = run_ffmpeg(final_path.parent_path(),
                                 {"-i", temporary.filename().string(), "-vf",
                                  fmt::format("scale={}:{}:flags=lanczos", size.width, size.height), "-update", "1",
                                  scaled.filename().string()},
                                 kRescaleLimit);
  if (rescale.outcome == FfmpegRun::Outcome::NotStarted) return fail(rescale.detail);  // the frame stays
  remove_quietly(temporary);
  if (rescale.outcome == FfmpegRun::Outcome::Failed) {
    log_fmt("[screenshot] {}", rescale.detail);
    remove_quietly(scaled);
    return fail(std::string(kSaveFailed));
  }
  return place_screenshot(scaled, final_path);
}

// The path the screenshot was saved at.
Result<fs::path> grab_into_place(const Settings& settings, const fs::path& final_path) {
  fs::path folder = final_path.parent_path();
  TRY_VOID(files::create_dirs(folder));
  fs::path temporary = temporary_path(folder, "tmp");
  TRY_VOID(grab_frame(settings.monitor, temporary));
  auto frame = read_frame_size(temporary);
  if (frame && frame->width > 0 && frame->height > 0) {
    FrameSize size = stored_size(*frame, monitor_mode_for_capture(frame->width, frame->height));
    if (size != *frame) return rescale_into_place(temporary, size, final_path);
  }
  return place_screenshot(temporary, final_path);
}

void announce_saved(App app, const Settings& settings, const std::optional<std::string>& name,
                    const fs::path& final_path) {
  log_fmt("[screenshot] saved {}", final_path.string());
  std::optional<GameSettings> own;
  if (name) own = find_game_settings(settings.game_settings, *name);
  if (settings.clip_sound != "off" && !(own && own->sound == false)) {
    play_clip_sound(settings.clip_sound, settings.clip_sound_path, settings.clip_sound_volume);
  }
  switch (popup_policy(app, name)) {
    case PopupChoice::Overlay:
      show_overlay("Screenshot saved", name ? *name : "PNG", true);
      break;
    case PopupChoice::Notification:
      app.desktop.notify("Screenshot saved", final_path.filename().string());
      break;
    case PopupChoice::NoPopup:
      break;
  }
}

void announce_failed(App app, const Settings& settings, const std::optional<std::string>& name,
                     const std::string& error) {
  log_fmt("[screenshot] failed: {}", error);
  play_failed_sound(settings.clip_sound, settings.clip_sound_volume);
  tell_failure(app, popup_policy(app, name), "Couldn't take screenshot", "Couldn't take the screenshot", error);
}

}  // namespace

std::optional<FrameSize> png_size(std::string_view head) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (head.size() < 24 || head.substr(0, 8) != kSignature) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return FrameSize{be32(16), be32(20)};
}

FrameSize stored_size(FrameSize frame, const std::optional<MonitorMode>& mode) {
  double ratio = static_cast<double>(frame.width) / frame.height;
  if (mode && mode->width != 0 && mode->height != 0 && !mode->turned) {
    bool frame_upright = frame.width < frame.height;
    bool mode_upright = mode->width < mode->height;
    double mode_ratio = frame_upright != mode_upright ? static_cast<double>(mode->height) / mode->width
                                                      : static_cast<double>(mode->width) / mode->height;
    if (std::fabs(mode_ratio - ratio) / ratio > 0.02) ratio = mode_ratio;
  }
  std::uint32_t height = frame.height & ~1u;
  double half = std::clamp(std::round(height * ratio * 0.5), 0.0, 4294967295.0);
  std::uint32_t width = static_cast<std::uint32_t>(half) * 2u;
  return {width, height};
}

Result<void> take_screenshot(App app) {
  Settings settings = app.state.settings.copy();
  std::optional<std::string> name = application_name();
  auto saved = grab_into_place(settings, screenshot_path(settings, name));
  if (!saved) {
    announce_failed(app, settings, name, saved.error());
    return fail(saved.error());
  }
  announce_saved(app, settings, name, *saved);
  return {};
}

void screenshot_thread(App app) { (void)take_screenshot(app); }

}  // namespace zembra
