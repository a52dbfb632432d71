#include "clips/replay_save.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "capture/ram_buffer.h"
#include "capture/recorder.h"
#include "clips/clip_metadata.h"
#include "clips/game_folders.h"
#include "clips/save_requests.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "core/busy_jobs.h"
#include "core/events.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "games/stats.h"
#include "platform/desktop.h"
#include "screen/sound.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kExtendWindow = 20s;
// The disk buffer's segment being written at the request is waited for this long.
constexpr auto kSegmentWait = 3s;
constexpr auto kSegmentPoll = 50ms;
// A copy into MP4 of even the longest clip takes seconds; an FFmpeg still busy after this is stuck.
constexpr auto kFfmpegLimit = 120s;
// After a failed write to its input, FFmpeg is given this long to end and say why.
constexpr auto kFfmpegExitGrace = 2s;
// How far the new clip's length may fall short of the previous clip's span and still count as covering it: both
// start on a one-second keyframe, so a clip that misses footage misses about a second or more.
constexpr double kCoverSlackSeconds = 0.5;

constexpr std::string_view kStuck = "ffmpeg stopped responding while writing the clip";

struct SaveError {
  std::string text;
};

// What a save decided before it cuts.
struct SavePlan {
  std::optional<std::string> game;
  std::uint32_t seconds = 0;
  fs::path folder;
  std::string prefix;
  std::optional<LastSave> extends;  // the previous save this one replaces
};

std::optional<std::string> detect_clip_game(std::uint32_t longest) {
  if (auto name = foreground_app_name()) return name;
  return cached_current_game(last_foreground_app(), std::uint64_t{longest} + 5);
}

bool previous_is_extendable(const LastSave& previous, const fs::path& folder, SteadyClock::time_point now) {
  // A clock that reads earlier than the previous save counts as within the window.
  if (now >= previous.saved_at && now - previous.saved_at >= kExtendWindow) return false;
  struct stat st {};
  if (::stat(previous.path.c_str(), &st) != 0) return false;
  return previous.path.has_parent_path() && previous.path.parent_path() == folder;
}

SavePlan plan_save(const Settings& settings, const std::optional<SquadEvent>& event, SteadyClock::time_point now) {
  const std::uint32_t longest = longest_clip_seconds(settings);
  SavePlan plan;
  if (event) {
    plan.game = event->game;
    plan.seconds = squad_clip_seconds(*event, longest);
  } else {
    plan.game = detect_clip_game(longest);
    plan.seconds = clip_seconds_for(settings, plan.game, longest);
  }
  plan.prefix = plan.game && settings.name_by_game ? *plan.game : "Clip";
  plan.folder = settings.output_dir;
  if (plan.game && settings.game_folders) plan.folder /= game_folder_name(*plan.game);
  if (event) return plan;

  last_save().with_locked([&](const std::optional<LastSave>& previous) {
    if (!previous || !previous_is_extendable(*previous, plan.folder, now)) return;
    std::uint64_t elapsed = now > previous->saved_at
        ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - previous->saved_at).count())
        : 0;
    if (auto seconds = extended_seconds(elapsed, previous->seconds, plan.seconds, longest)) {
      plan.seconds = *seconds;
      plan.extends = previous;
    }
  });
  return plan;
}

// ---- FFmpeg ----

// FFmpeg's error output goes to an anonymous file, so a save can say why FFmpeg failed without a reader thread.
proc::UniqueFd error_output_file() { return proc::UniqueFd(::memfd_create("ffmpeg-save", MFD_CLOEXEC)); }

std::string read_error_output(int fd) {
  std::string text;
  char buf[4096];
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

SaveError ffmpeg_failure(std::string_view error_output) {
  std::string last = text::tail_lines(text::lossy_utf8(error_output), 1);
  if (!last.empty()) log_fmt("[clip] ffmpeg: {}", last);
  if (error_output.find("No space left on device") != std::string_view::npos) {
    return {"ffmpeg failed to write the clip: the disk is full"};
  }
  return {"ffmpeg failed to write the clip"};
}

// Waits for FFmpeg to finish the file; a stuck one is ended (and reaped when the child is dropped).
std::optional<SaveError> finish_ffmpeg(proc::Child& child, int error_fd) {
  auto status = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegLimit));
  if (!status) {
    child.signal(SIGKILL);
    child.wait();
    log_line("[clip] ffmpeg did not finish writing the clip in time and was ended");
    return SaveError{std::string(kStuck)};
  }
  if (!status->success()) return ffmpeg_failure(read_error_output(error_fd));
  return std::nullopt;
}

// Writes all bytes to the non-blocking pipe, waiting for room until the deadline.
Result<void> write_to_pipe(int fd, std::span<const std::uint8_t> bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) return fail(files::os_error(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return fail(std::string(kStuck));
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return {};
}

Result<void> write_snapshot(int fd, const RamSnapshot& snap, SteadyClock::time_point deadline) {
  TRY_VOID(write_to_pipe(fd, snap.pat, deadline));
  TRY_VOID(write_to_pipe(fd, snap.pmt, deadline));
  for (const auto& chunk : snap.chunks) TRY_VOID(write_to_pipe(fd, *chunk, deadline));
  return write_to_pipe(fd, *snap.current, deadline);
}

// Where a cut goes, and when the buffer was read (the clip's end).
struct CutTarget {
  const fs::path& output;
  const SaveClock& clock;
  SteadyClock::time_point cut_at{};
};

std::optional<SaveError> cut_from_ram(RamReplayBuffer& buffer, std::uint32_t seconds, bool separate_mic,
                                      CutTarget& target) {
  // References to the stored chunks, taken under the buffer's lock; only the growing chunk is copied.
  auto snap = snapshot_newest_chunks(buffer, seconds);
  target.cut_at = target.clock.steady();
  if (!snap) return SaveError{"the replay buffer is still empty"};
  const fs::path& output = target.output;

  proc::UniqueFd errors = error_output_file();
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(), {"-f", "mpegts", "-i", "pipe:0"});
  auto output_args = clip_output_args(separate_mic, output);
  request.args.insert(request.args.end(), output_args.begin(), output_args.end());
  request.stdin_mode = proc::Stdio::Pipe;
  request.stderr_to_fd = errors.get();
  auto child = proc::spawn(request);
  if (!child) return SaveError{child.error()};

  int in = child->stdin_pipe.get();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  ::fcntl(in, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; the default size serves as well
  auto written = write_snapshot(in, *snap, SteadyClock::now() + kFfmpegLimit);
  child->stdin_pipe.reset();
  if (!written) {
    // FFmpeg usually stopped reading because it failed: its own reason says more than a broken pipe.
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegExitGrace));
    if (status && !status->success()) return ffmpeg_failure(read_error_output(errors.get()));
    return SaveError{written.error()};
  }
  return finish_ffmpeg(*child, errors.get());
}

// Waits until the segment being written at the request is complete: a newer one appears, the recorder ends, or
// the wait runs out.
void wait_for_segment(Recorder& recorder, std::uint32_t newest) {
  auto deadline = SteadyClock::now() + kSegmentWait;
  for (;;) {
    auto segments = list_segments(recorder.buffer_dir);
    if (segments.empty() || segments.back().index != newest) return;
    if (SteadyClock::now() > deadline) return;
    if (recorder.child.try_wait()) return;
    std::this_thread::sleep_for(kSegmentPoll);
  }
}

std::optional<SaveError> cut_from_disk(Recorder& recorder, std::uint32_t seconds, bool separate_mic,
                                       CutTarget& target) {
  auto segments = list_segments(recorder.buffer_dir);
  if (segments.empty()) return SaveError{"the replay buffer is still empty"};
  const std::uint32_t newest = segments.back().index;
  wait_for_segment(recorder, newest);
  target.cut_at = target.clock.steady();
  const fs::path& output = target.output;
  auto kept = select_segments(list_segments(recorder.buffer_dir), newest, seconds);
  if (kept.empty()) return SaveError{"the replay buffer is still empty"};

  // The concat protocol joins the segments' bytes as one stream; the names are the folder's own, never a list
  // file that FFmpeg would read paths from.
  std::string input = "concat:";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) input += '|';
    input += kept[i].path.filename().string();
  }
  proc::UniqueFd errors = error_output_file();
  proc::SpawnRequest request = ffmpeg_command();
  request.working_dir = recorder.buffer_dir;
  request.args.insert(request.args.end(), {"-i", input});
  auto output_args = clip_output_args(separate_mic, output);
  request.args.insert(request.args.end(), output_args.begin(), output_args.end());
  request.stderr_to_fd = errors.get();
  auto child = proc::spawn(request);
  if (!child) return SaveError{child.error()};
  return finish_ffmpeg(*child, errors.get());
}

// ---- The clip file ----

fs::path temporary_clip(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".save-{}-{}.mp4.part", ::getpid(), counter++);
}

// Moves the finished file to "<stem>.mp4", or "<stem> (2).mp4" and so on when that is taken: never over a clip.
Result<fs::path> move_into_place(const fs::path& part, const fs::path& folder, const std::string& stem) {
  return files::move_to_new_name(part, folder, [&](int n) {
    return n == 1 ? stem + ".mp4" : fmt::format("{} ({}).mp4", stem, n);
  });
}

struct Cut {
  fs::path path;
  SteadyClock::time_point cut_at;
};

std::optional<SaveError> not_recording_error(App app) {
  auto paused = app.state.paused_for.copy();
  if (paused) {
    return SaveError{fmt::format("Not recording while you play {}. You can change that in Settings, Games.", *paused)};
  }
  return SaveError{"Instant replay is off. Turn it on first."};
}

// The recording phase: under the recorder slot's lock, the buffer's newest seconds become a complete file.
std::variant<Cut, SaveError> cut_clip(App app, const SavePlan& plan, const SaveClock& clock) {
  auto slot = app.state.recorder.lock();
  Recorder* recorder = slot->get();
  if (!recorder) return *not_recording_error(app);
  if (auto made = files::create_dirs(plan.folder); !made) return SaveError{made.error()};
  std::string stem = clip_file_stem(plan.prefix, clock.wall());

  fs::path part = temporary_clip(plan.folder);
  CutTarget target{.output = part, .clock = clock};
  auto error = recorder->ram ? cut_from_ram(*recorder->ram->buffer, plan.seconds, recorder->six_channels, target)
                             : cut_from_disk(*recorder, plan.seconds, recorder->six_channels, target);
  Cut cut{.path = {}, .cut_at = target.cut_at};
  if (!error) {
    auto placed = move_into_place(part, plan.folder, stem);
    if (placed) cut.path = std::move(*placed);
    else error = SaveError{placed.error()};
  }
  if (error) {
    std::error_code ec;
    fs::remove(part, ec);
    return *error;
  }
  return cut;
}

bool save_sound_wanted(const Settings& settings, const std::optional<std::string>& game) {
  if (settings.clip_sound == "off") return false;
  if (!game) return true;
  auto own = find_game_settings(settings.game_settings, *game);
  return !(own && own->sound == false);
}

// Whether the new clip holds everything the previous one held: it ends `since` seconds after the previous one
// ended, so it must be at least that much longer.
bool covers_previous(const Clip& now, const Clip& previous, double since) {
  return now.duration + kCoverSlackSeconds >= previous.duration + since;
}

// The previous clip gives way to the new one: its file, thumbnail and entries go, its favourite mark moves over.
// Returns whether it was removed.
bool replace_previous(ClipStore& store, const LastSave& previous, const fs::path& path, SteadyClock::time_point cut_at) {
  auto old = build_clip(previous.path, store);
  auto now = build_clip(path, store);
  double since = std::chrono::duration<double>(cut_at - previous.cut_at).count();
  if (old && now && !covers_previous(*now, *old, since)) {
    log_fmt("[clip] kept {}: {} does not hold all of it", previous.path.string(), path.string());
    return false;
  }
  if (!remove_clip(previous.path, store)) return false;
  log_fmt("[clip] extended {} -> {}", previous.path.string(), path.string());
  if (old && old->favorite) set_clip_favorite(store, path, true);
  return true;
}

}  // namespace

SaveClock system_save_clock() {
  return SaveClock{.steady = [] { return SteadyClock::now(); },
                   .wall = [] { return std::chrono::system_clock::now(); }};
}

Guarded<std::optional<LastSave>>& last_save() {
  static auto* record = new Guarded<std::optional<LastSave>>();
  return *record;
}

std::uint32_t squad_clip_seconds(const SquadEvent& event, std::uint32_t longest) {
  std::uint64_t seconds = std::uint64_t{event.seconds} + event.age_ms / 1000 + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, longest));
}

std::uint32_t clip_seconds_for(const Settings& settings, const std::optional<std::string>& game,
                               std::uint32_t longest) {
  std::uint32_t base = settings.clip_seconds;
  if (game) {
    if (auto own = find_game_settings(settings.game_settings, *game); own && own->clip_seconds) base = *own->clip_seconds;
  }
  return std::min(std::max(base, 5u), longest);
}

std::optional<std::uint32_t> extended_seconds(std::uint64_t elapsed, std::uint32_t previous, std::uint32_t own,
                                              std::uint32_t longest) {
  std::uint64_t needed = elapsed + previous + 1;
  if (needed > longest) return std::nullopt;
  return std::max(static_cast<std::uint32_t>(needed), own);
}

std::string clip_file_stem(std::string_view prefix, std::chrono::system_clock::time_point when) {
  // The prefix may be a teammate's game from the network: the folder rule keeps it one harmless name part.
  return fmt::format("{} {}", game_folder_name(prefix), timefmt::local(when, "%Y-%m-%d %H-%M-%S"));
}

std::vector<SegmentEntry> select_segments(const std::vector<SegmentEntry>& segments, std::uint32_t newest,
                                          std::uint32_t count) {
  std::vector<SegmentEntry> kept;
  for (const auto& s : segments) {
    if (s.index <= newest && std::uint64_t{s.index} + count > newest) kept.push_back(s);
  }
  if (kept.empty()) return kept;
  std::error_code ec;
  auto last_time = fs::last_write_time(kept.back().path, ec);
  if (ec) return kept;
  const auto max_age = std::chrono::seconds(std::uint64_t{count} + 5);
  std::erase_if(kept, [&](const SegmentEntry& s) {
    std::error_code time_ec;
    auto t = fs::last_write_time(s.path, time_ec);
    return !time_ec && t < last_time && last_time - t > max_age;
  });
  return kept;
}

std::vector<std::string> clip_output_args(bool separate_mic, const fs::path& output) {
  std::vector<std::string> args = {"-map", "0", "-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart"};
  if (separate_mic) {
    args.insert(args.end(), {"-metadata:s:a:0", "handler_name=Everything", "-metadata:s:a:1",
                             "handler_name=Game and apps", "-metadata:s:a:2", "handler_name=Microphone"});
  }
  // The temporary name says nothing of the format.
  args.insert(args.end(), {"-f", "mp4", output.string()});
  return args;
}

Result<SavedClip> save_replay_clip(App app, const std::optional<SquadEvent>& event, bool squad,
                                   const SaveClock& clock) {
  BusyJob job;
  const Settings settings = app.state.settings.copy();
  const SavePlan plan = plan_save(settings, event, clock.steady());

  auto cut = cut_clip(app, plan, clock);
  if (auto* error = std::get_if<SaveError>(&cut)) {
    play_failed_sound(settings.clip_sound, settings.clip_sound_volume);
    log_fmt("[clip] save failed: {}", error->text);
    return fail(error->text);
  }
  const Cut& made = std::get<Cut>(cut);

  if (save_sound_wanted(settings, plan.game)) {
    play_clip_sound(settings.clip_sound, settings.clip_sound_path, settings.clip_sound_volume);
  }
  log_fmt("[clip] saved {} (game: {})", made.path.string(), plan.game.value_or("-"));
  (void)make_thumbnail(made.path);
  if (!event) {
    last_save().set(LastSave{.path = made.path, .cut_at = made.cut_at, .saved_at = clock.steady(),
                             .seconds = plan.seconds});
  }
  if (!plan.extends) count_saved_clip(clock.wall());

  bool extended = false;
  auto clip = app.state.clips.with_locked([&](ClipStore& store) -> std::optional<Clip> {
    if (plan.extends) extended = replace_previous(store, *plan.extends, made.path, made.cut_at);
    set_clip_game(store, made.path, plan.game);
    if (event) set_clip_squad_tag(store, made.path, SquadTag{event->moment, event->from.name});
    return build_clip(made.path, store);
  });
  if (!clip) return fail("clip vanished");

  if (plan.extends) app.desktop.emit(events::kClipsMoved, "null");
  (void)emit_clip_saved(app, *clip);
  // FIXME: a save made with the squad key tells the squad once the online service client exists.
  (void)squad;
  return SavedClip{std::move(*clip), extended};
}

}  // namespace zembra
