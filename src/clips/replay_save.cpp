#include "clips/replay_save.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <span>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "capture/mixer.h"
#include "capture/ram_buffer.h"
#include "capture/recorder.h"
#include "capture/replay.h"
#include "clips/clip_metadata.h"
#include "clips/clip_remux.h"
#include "clips/game_folders.h"
#include "clips/save_requests.h"
#include "clips/squad_notice.h"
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
// An FFmpeg that has read and written nothing for this long is stuck: the save ends with a sentence rather than
// keep the user waiting. One that makes progress is never cut short, however long the clip.
constexpr auto kFfmpegStallLimit = 10s;
// How often a save looks at its FFmpeg.
constexpr auto kFfmpegLook = 200ms;
// After a failed write to its input, FFmpeg is given this long to end and say why.
constexpr auto kFfmpegExitGrace = 2s;
// How far the new clip's length may fall short of the previous clip's span and still count as covering it: both
// start on a one-second keyframe, so a clip that misses footage misses about a second or more.
constexpr double kCoverSlackSeconds = 0.5;

// The warm-up copies this many of the footage's newest seconds (its thumbnail is taken a second in), once the
// footage holds more; it looks for footage this often, for this long after the start.
constexpr std::uint32_t kWarmUpSeconds = 2;
constexpr auto kWarmUpLook = 1s;
constexpr auto kWarmUpWaitLimit = 10min;

// The recording's sound reaches the buffer a few hundred milliseconds after its picture. At a recording's start on
// a busy machine it can be seconds behind (the mixer waits for the applications' first sound, FFmpeg then reads
// what was held back), and a clip cut then would be silent where the game played. So a save waits for the sound
// while it is more than this far behind (as far as a clip's end waits for its sound when it is written), and
// reaches back from the moment it was asked for; past the limit it saves what there is.
constexpr double kSoundBehindSeconds = 1.0;
constexpr auto kSoundWaitLimit = 5s;
constexpr auto kSoundLook = 250ms;
// FFmpeg interleaves the picture with the sound, so the footage lags the present as far as the mixer's writes do:
// its wait, and up to a period more. On a busy machine the mixer waits longer for late sound (up to kMixWaitMost),
// and a save first waits out what that adds, so its clip reaches as near the moment it was asked for as on a calm
// machine.
constexpr auto kUsualSoundLag = kMixDelay + kMixPeriod;

constexpr std::string_view kStuck = "ffmpeg stopped responding while writing the clip";
constexpr std::string_view kEmpty = "the replay buffer is still empty";
constexpr std::string_view kWriteFailed = "ffmpeg failed to write the clip";
// The clip is written in the app, FFmpeg only taking over when that fails; the folder's own faults are told in
// the user's words, whichever wrote.
constexpr std::string_view kDiskFull = "The clips folder is full";
constexpr std::string_view kNotWritable = "Zembra! can't write to the clips folder";

struct SaveError {
  std::string text;
  bool sound_behind = false;  // not written: the footage's sound is too far behind its picture yet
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

// A folder as it is compared: "clips/" and "clips/./" are "clips".
fs::path normal_folder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool previous_is_extendable(const LastSave& previous, const fs::path& folder, SteadyClock::time_point now) {
  // A clock that reads earlier than the previous save counts as within the window.
  if (now >= previous.saved_at && now - previous.saved_at >= kExtendWindow) return false;
  struct stat st {};
  if (::stat(previous.path.c_str(), &st) != 0) return false;
  return previous.path.has_parent_path() && normal_folder(previous.path.parent_path()) == normal_folder(folder);
}

// Whole seconds since the previous clip was cut (0 when the clock reads earlier): the new clip, cut now, must
// reach that much further back to hold all of it.
std::uint64_t seconds_since_cut(const LastSave& previous, SteadyClock::time_point now) {
  if (now <= previous.cut_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - previous.cut_at).count());
}

// The previous clip's length in whole seconds, rounded up: a clip runs up to a keyframe interval longer than asked.
std::uint32_t previous_length(const LastSave& previous) {
  auto held = static_cast<std::uint32_t>(std::min(std::ceil(std::max(previous.duration, 0.0)), 1e9));
  return std::max(previous.seconds, held);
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
  plan.folder = normal_folder(settings.output_dir);
  if (plan.game && settings.game_folders) plan.folder /= game_folder_name(*plan.game);
  if (event) return plan;

  last_save().with_locked([&](const std::optional<LastSave>& previous) {
    if (!previous || !previous_is_extendable(*previous, plan.folder, now)) return;
    std::uint64_t elapsed = seconds_since_cut(*previous, now);
    if (auto seconds = extended_seconds(elapsed, previous_length(*previous), plan.seconds, longest)) {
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
  if (error_output.find("No space left on device") != std::string_view::npos) return {std::string(kDiskFull)};
  if (error_output.find("Read-only file system") != std::string_view::npos ||
      error_output.find("Permission denied") != std::string_view::npos) {
    return {std::string(kNotWritable)};
  }
  return {std::string(kWriteFailed)};
}

// Bytes a process has read and written so far (/proc/PID/io), or none when that cannot be read.
std::optional<std::uint64_t> io_bytes(pid_t pid) {
  auto text = files::read_file(fmt::format("/proc/{}/io", pid), 4096);
  if (!text) return std::nullopt;
  std::uint64_t total = 0;
  bool seen = false;
  for (auto line : text::split_lines(*text)) {
    for (std::string_view key : {"rchar: ", "wchar: "}) {
      if (!line.starts_with(key)) continue;
      auto digits = line.substr(key.size());
      std::uint64_t n = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc()) {
        total += n;
        seen = true;
      }
    }
  }
  return seen ? std::optional(total) : std::nullopt;
}

// Whether a save's FFmpeg still moves: what it has read and written changes (its I/O counters), or the save
// itself got bytes into it. Without readable counters only the save's own writes count.
class FfmpegWatch {
 public:
  explicit FfmpegWatch(pid_t pid) : pid_(pid), moved_at_(SteadyClock::now()) {}
  void moved() { moved_at_ = SteadyClock::now(); }
  bool stuck() {
    auto now = SteadyClock::now();
    if (auto bytes = io_bytes(pid_); bytes && (!counted_ || *bytes != last_bytes_)) {
      counted_ = true;
      last_bytes_ = *bytes;
      moved_at_ = now;
    }
    return now - moved_at_ > kFfmpegStallLimit;
  }

 private:
  pid_t pid_;
  bool counted_ = false;  // the counters have been read once
  std::uint64_t last_bytes_ = 0;
  SteadyClock::time_point moved_at_;
};

SaveError end_stuck_ffmpeg(proc::Child& child) {
  child.signal(SIGCONT);  // a stopped one ends at the kill as well
  child.signal(SIGKILL);
  child.wait();
  log_line("[clip] ffmpeg stopped making progress on the clip and was ended");
  return SaveError{std::string(kStuck)};
}

// Waits for FFmpeg to finish the file; a stuck one is ended.
std::optional<SaveError> finish_ffmpeg(proc::Child& child, int error_fd, FfmpegWatch& watch) {
  for (;;) {
    if (auto status = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegLook))) {
      if (!status->success()) return ffmpeg_failure(read_error_output(error_fd));
      return std::nullopt;
    }
    if (watch.stuck()) return end_stuck_ffmpeg(child);
  }
}

enum class WriteEnd { Done, Failed, Stuck };

// Writes all bytes to the non-blocking pipe, waiting for room while FFmpeg keeps moving.
WriteEnd write_to_pipe(int fd, std::span<const std::uint8_t> bytes, FfmpegWatch& watch) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      watch.moved();
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) return WriteEnd::Failed;
    if (watch.stuck()) return WriteEnd::Stuck;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kFfmpegLook).count()));
  }
  return WriteEnd::Done;
}

// A segment file mapped into memory: its bytes stay readable after the file is deleted (a restart empties the
// buffer folder, the supervisor prunes it), so a save holds no lock while FFmpeg reads them.
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path) {
    proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(files::os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(files::os_error(errno));
    MappedFile file;
    if (st.st_size == 0) return file;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return fail(files::os_error(errno));
    file.data_ = static_cast<const std::uint8_t*>(data);
    file.size_ = static_cast<std::size_t>(st.st_size);
    return file;
  }
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// What FFmpeg reads, as one MPEG-TS stream in pieces, with what keeps the pieces alive.
struct ClipInput {
  std::vector<std::span<const std::uint8_t>> pieces;
  std::vector<Chunk> chunks;
  std::vector<MappedFile> segments;
  std::uint64_t start_pts = 0;  // the keyframe it opens with
  double seconds = 0;           // from that keyframe to the end of the last frame
};

// Where a cut goes, and when the buffer was read (the clip's end).
struct CutTarget {
  const fs::path& output;
  const SaveClock& clock;
  SteadyClock::time_point cut_at{};
  double seconds = 0;  // how long the clip is
};

// Copies the input into the MP4 with the FFmpeg program: every stream from the opening keyframe's time on, so the
// picture and the sound start together.
std::optional<SaveError> write_clip_with_program(const ClipInput& input, bool separate_mic, const fs::path& output) {
  proc::UniqueFd errors = error_output_file();
  proc::SpawnRequest request = ffmpeg_command();
  request.args.insert(request.args.end(), {"-copyts", "-f", "mpegts", "-i", "pipe:0"});
  auto output_args = clip_output_args(separate_mic, input.start_pts, output);
  request.args.insert(request.args.end(), output_args.begin(), output_args.end());
  request.stdin_mode = proc::Stdio::Pipe;
  request.stderr_to_fd = errors.get();
  auto child = proc::spawn(request);
  if (!child) return SaveError{child.error()};

  int in = child->stdin_pipe.get();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  ::fcntl(in, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; the default size serves as well
  FfmpegWatch watch(child->pid());
  WriteEnd written = WriteEnd::Done;
  for (auto piece : input.pieces) {
    written = write_to_pipe(in, piece, watch);
    if (written != WriteEnd::Done) break;
  }
  child->stdin_pipe.reset();
  if (written == WriteEnd::Stuck) return end_stuck_ffmpeg(*child);
  if (written == WriteEnd::Failed) {
    // FFmpeg usually stopped reading because it failed: its own reason says more than a broken pipe.
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegExitGrace));
    if (status && !status->success()) return ffmpeg_failure(read_error_output(errors.get()));
    if (!status) end_stuck_ffmpeg(*child);
    return SaveError{std::string(kWriteFailed)};
  }
  return finish_ffmpeg(*child, errors.get(), watch);
}

std::atomic<ClipWriter>& clip_writer() {
  static std::atomic<ClipWriter> writer{ClipWriter::InProcess};
  return writer;
}

// Copies the input into the MP4 in the process; the FFmpeg program, which makes the same file, takes over when
// that fails (a library that does not take the recording). A full disk fails the save at once.
std::optional<SaveError> write_clip(const ClipInput& input, bool separate_mic, const fs::path& output) {
  if (clip_writer() == ClipWriter::Program) return write_clip_with_program(input, separate_mic, output);
  auto failed = remux_clip(
      ClipRemux{.input = input.pieces, .start_pts = input.start_pts, .separate_mic = separate_mic, .output = output});
  if (!failed) return std::nullopt;
  if (failed->disk_full) {
    log_fmt("[clip] writing the clip: {}", failed->detail);
    return SaveError{std::string(kDiskFull)};
  }
  if (failed->not_writable) {
    log_fmt("[clip] writing the clip: {}", failed->detail);
    return SaveError{std::string(kNotWritable)};
  }
  log_fmt("[clip] writing the clip in the app failed ({}); the ffmpeg program writes it", failed->detail);
  return write_clip_with_program(input, separate_mic, output);
}

double pts_seconds(std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
  return static_cast<double>((to + kWrap - from) % kWrap) / 90000.0;
}

// Writes a clip's input into its MP4.
using ClipWrite = std::function<std::optional<SaveError>(const ClipInput& input, bool separate_mic)>;

std::optional<SaveError> cut_from_ram(const ReplayFootage& footage, std::uint32_t seconds, CutTarget& target,
                                      const ClipWrite& write) {
  // References to the stored chunks, taken under the buffer's lock; only the growing chunk is copied.
  auto snap = snapshot_newest_seconds(*footage.ram, seconds);
  auto newest = footage.ram->with_locked([](const RamBufferContents& b) { return b.newest_pts; });
  target.cut_at = target.clock.steady();
  if (!snap || !snap->start_pts) return SaveError{std::string(kEmpty)};
  ClipInput input;
  input.start_pts = *snap->start_pts;
  input.chunks = std::move(snap->chunks);
  input.chunks.push_back(snap->current);
  input.pieces.emplace_back(snap->pat);
  input.pieces.emplace_back(snap->pmt);
  for (const auto& chunk : input.chunks) input.pieces.emplace_back(*chunk);
  if (newest) target.seconds = pts_seconds(input.start_pts, *newest);
  return write(input, footage.six_channels);
}

// The segment FFmpeg is writing counts as far as it is complete: a save never waits for it to close.
std::optional<SaveError> cut_from_disk(const ReplayFootage& footage, std::uint32_t seconds, CutTarget& target,
                                       const ClipWrite& write) {
  const bool writing = footage.writing;
  target.cut_at = target.clock.steady();
  auto listed = list_segments(footage.segments_dir);
  if (listed.empty()) return SaveError{std::string(kEmpty)};
  ClipInput input;
  std::optional<MappedFile> growing;
  if (writing) {
    auto mapped = MappedFile::open(listed.back().path);
    if (!mapped) return SaveError{std::string(kEmpty)};
    growing.emplace(std::move(*mapped));
  }
  auto growing_bytes = growing ? complete_ts_prefix(growing->bytes()) : std::span<const std::uint8_t>();
  auto video_of = [&](const fs::path& path) {
    return growing && path == listed.back().path ? segment_video_in(growing_bytes) : segment_video(path);
  };
  auto kept = select_segments(listed, listed.back().index, seconds, video_of);
  if (kept.empty()) return SaveError{std::string(kEmpty)};

  for (const auto& segment : kept) {
    if (growing && segment.path == listed.back().path) {
      input.segments.push_back(std::move(*growing));
      input.pieces.push_back(growing_bytes);
      continue;
    }
    auto mapped = MappedFile::open(segment.path);
    // Gone since the listing: the folder was emptied for a new recording.
    if (!mapped) return SaveError{std::string(kEmpty)};
    input.segments.push_back(std::move(*mapped));
    input.pieces.push_back(input.segments.back().bytes());
  }
  auto first = video_of(kept.front().path);
  auto last = video_of(kept.back().path);
  if (!first) return SaveError{std::string(kEmpty)};
  input.start_pts = first->first_pts;
  if (last) target.seconds = pts_seconds(first->first_pts, last->last_pts);
  return write(input, footage.six_channels);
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
  double seconds = 0;  // how long the clip is, by its timestamps
};

// How much longer than usual the footage lags the present, while its FFmpeg still writes.
std::chrono::milliseconds footage_lag_beyond_usual(const ReplayFootage& footage) {
  if (!footage.writing || !footage.sound) return 0ms;
  const std::chrono::milliseconds lag(footage.sound->written_behind_ms.load());
  return std::clamp<std::chrono::milliseconds>(lag - kUsualSoundLag, 0ms, kMixWaitMost);
}

// Why there is no footage to cut from.
SaveError not_recording_error(App app) {
  if (app.state.restarting) return SaveError{"Instant replay is restarting; try again in a moment."};
  if (auto paused = app.state.paused_for.copy()) {
    return SaveError{fmt::format("Not recording while you play {}. You can change that in Settings, Games.", *paused)};
  }
  return SaveError{"Instant replay is off. Turn it on first."};
}

// The recording phase: the footage's newest seconds become a complete file. Nothing is locked meanwhile but the
// buffer, briefly, while its chunks are taken: the save shares the footage with the recorder, so a stop or a
// restart neither waits for it nor pulls the bytes from under it.
std::variant<Cut, SaveError> cut_clip(App app, const SavePlan& plan, const SaveClock& clock) {
  auto footage = footage_to_cut(app);
  if (!footage) return not_recording_error(app);
  if (auto made = files::create_dirs(plan.folder); !made) return SaveError{made.error()};
  std::string stem = clip_file_stem(plan.prefix, clock.wall());

  fs::path part = temporary_clip(plan.folder);
  CutTarget target{.output = part, .clock = clock};
  const auto asked = SteadyClock::now();
  if (auto extra = footage_lag_beyond_usual(*footage); extra > 0ms) {
    std::this_thread::sleep_for(extra);
    log_fmt("[clip] waited {} ms for the recording, whose sound comes late on this busy machine", extra.count());
  }
  std::optional<SaveError> error;
  for (double waited = 0;; waited = std::chrono::duration<double>(SteadyClock::now() - asked).count()) {
    const bool may_wait = footage->writing && waited < std::chrono::duration<double>(kSoundWaitLimit).count();
    std::optional<double> behind;
    auto write = [&](const ClipInput& input, bool separate_mic) -> std::optional<SaveError> {
      behind = picture_ahead_of_sound(input.pieces);
      if (may_wait && behind && *behind > kSoundBehindSeconds) return SaveError{.text = {}, .sound_behind = true};
      return write_clip(input, separate_mic, part);
    };
    const auto seconds = plan.seconds + static_cast<std::uint32_t>(std::ceil(waited));
    error = footage->ram ? cut_from_ram(*footage, seconds, target, write)
                         : cut_from_disk(*footage, seconds, target, write);
    if (!error || !error->sound_behind) {
      if (waited > 0) log_fmt("[clip] waited {:.1f} s for the recording's sound to reach its picture", waited);
      if (!error && behind && *behind > kSoundBehindSeconds)
        log_fmt("[clip] saved with the recording's sound {:.1f} s behind its picture", *behind);
      break;
    }
    std::this_thread::sleep_for(kSoundLook);
  }
  Cut cut{.path = {}, .cut_at = target.cut_at, .seconds = target.seconds};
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

void set_clip_writer(ClipWriter writer) { clip_writer() = writer; }

bool warm_up_saves(App app) {
  auto footage = footage_to_cut(app);
  if (!footage || footage_seconds(*footage) <= kWarmUpSeconds) return false;
  proc::UniqueFd memory(::memfd_create("zembra-warm-up", MFD_CLOEXEC));
  if (!memory) return false;
  // The file lives in memory only, and goes when its descriptor closes.
  const fs::path output = fmt::format("/proc/self/fd/{}", memory.get());
  const SaveClock clock = system_save_clock();
  CutTarget target{.output = output, .clock = clock};
  auto write = [&](const ClipInput& input, bool separate_mic) -> std::optional<SaveError> {
    auto failed = remux_clip(
        ClipRemux{.input = input.pieces, .start_pts = input.start_pts, .separate_mic = separate_mic, .output = output});
    if (failed) return SaveError{failed->detail};
    return std::nullopt;
  };
  auto error = footage->ram ? cut_from_ram(*footage, kWarmUpSeconds, target, write)
                            : cut_from_disk(*footage, kWarmUpSeconds, target, write);
  return !error && thumbnail_jpeg(output, 1.0).has_value();
}

void start_save_warm_up(App app) {
  std::thread([app] {
    // Below everything else the app does: it only uses time nothing else wants.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    const auto started = SteadyClock::now();
    for (auto waited = 0s; waited < kWarmUpWaitLimit; waited += kWarmUpLook) {
      if (warm_up_saves(app)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
        log_fmt("[clip] the clip writer is warmed up ({} ms after the app started looking)", ms);
        return;
      }
      std::this_thread::sleep_for(kWarmUpLook);
    }
  }).detach();
}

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
                                          double seconds, const SegmentVideoFn& video_of) {
  std::vector<SegmentEntry> upto;
  for (const auto& s : segments) {
    if (s.index <= newest) upto.push_back(s);
  }
  // The clip ends with the newest frame of the newest segment that holds video.
  std::optional<SegmentVideo> end;
  while (!upto.empty() && !(end = video_of(upto.back().path))) upto.pop_back();
  if (!end) return {};
  // It starts at the newest keyframe that opens a segment `seconds` or more before that frame, or the oldest
  // there is; a segment without video, or a timeline that steps back, ends the run.
  std::optional<std::size_t> first;
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
  for (std::size_t i = upto.size(); i-- > 0;) {
    auto video = i + 1 == upto.size() ? end : video_of(upto[i].path);
    if (!video) break;
    std::uint64_t ticks = (end->last_pts + kWrap - video->first_pts) % kWrap;
    if (ticks > kWrap / 2) break;
    if (!video->opens_keyframe) continue;
    first = i;
    if (static_cast<double>(ticks) / 90000.0 >= seconds) break;
  }
  if (!first) return {};
  std::vector<SegmentEntry> kept(upto.begin() + static_cast<std::ptrdiff_t>(*first), upto.end());
  // Segments older than the clip can hold (left from another recording) never join it.
  std::error_code ec;
  auto last_time = fs::last_write_time(kept.back().path, ec);
  if (ec) return kept;
  const auto max_age = std::chrono::duration_cast<fs::file_time_type::duration>(
      std::chrono::duration<double>(std::ceil(seconds) + 5));
  std::vector<SegmentEntry> fresh;
  for (const auto& s : kept) {
    std::error_code time_ec;
    auto t = fs::last_write_time(s.path, time_ec);
    if (!time_ec && t < last_time && last_time - t > max_age) {
      fresh.clear();  // the clip must start after the gap, on the next keyframe
      continue;
    }
    if (fresh.empty() && !(video_of(s.path) && video_of(s.path)->opens_keyframe)) continue;
    fresh.push_back(s);
  }
  return fresh;
}

std::vector<std::string> clip_output_args(bool separate_mic, std::uint64_t start_pts, const fs::path& output) {
  // With the input's own timestamps (-copyts), "-ss" cuts every stream at the opening keyframe's time (a
  // millisecond earlier, so rounding never drops the keyframe) and the clip's time starts there: sound that the
  // buffer holds from before the keyframe would otherwise play while the picture has not begun.
  std::uint64_t start_us = start_pts * 100 / 9;
  start_us = start_us > 1000 ? start_us - 1000 : 0;
  std::vector<std::string> args = {"-ss", fmt::format("{}.{:06}", start_us / 1'000'000, start_us % 1'000'000),
                                   "-map", "0", "-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart"};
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
                             .seconds = plan.seconds, .duration = made.seconds});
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
  if (squad && !event) start_tell_squad(app, plan.seconds, made.path);
  return SavedClip{std::move(*clip), extended};
}

}  // namespace zembra
