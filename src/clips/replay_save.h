// Saving a clip: the last N seconds of the running replay buffer, copied (never re-encoded) into an MP4 in the
// clips folder and registered in the library.
//
// The footage is copied inside the app with FFmpeg's libraries (clips/clip_remux.h), or by the FFmpeg program when
// they fail, into a job-unique temporary file that is renamed into place only when complete, under a name that is
// free at that moment (a second save in the same second gets " (2)"), so a failed save leaves nothing in the
// library and no save ever replaces a clip. A save within 20 s of the previous one into the same folder extends
// it: the new, longer clip replaces the previous one, but only when it really holds all of it.
//
// A clip lasts the asked N seconds up to N + one keyframe interval, by the footage's timestamps (not by counting
// chunks or segments), and every stream of it starts at its first keyframe's time.
//
// The disk buffer's segment being written counts as far as it is complete, so a save never waits for it to close.
//
// A save never holds the recorder slot: it takes the footage (capture/replay.h), a shared reference to the RAM
// buffer or the disk segments, so saves run side by side and the status, a stop or a restart never wait for one.
// It then holds, each alone and briefly, the RAM buffer, the previous-save record, the counters and the clip
// store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/disk_buffer.h"
#include "clips/library.h"
#include "common/guarded.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "online/squad_feed.h"

namespace zembra {

struct SaveClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<std::chrono::system_clock::time_point()> wall;
};
SaveClock system_save_clock();

// The previous successful save without a squad event.
struct LastSave {
  std::filesystem::path path;
  std::chrono::steady_clock::time_point cut_at;    // when its buffer was read
  std::chrono::steady_clock::time_point saved_at;  // after its thumbnail
  std::uint32_t seconds = 0;                       // the length asked for
  double duration = 0;                             // the length it got (up to a keyframe interval more)
};
Guarded<std::optional<LastSave>>& last_save();

struct SavedClip {
  Clip clip;
  bool extended = false;  // this save replaced the previous clip
};

// How a save writes its MP4: in the process with FFmpeg's libraries, the FFmpeg program taking over when that
// fails, or with the program alone (so tests can reach it).
enum class ClipWriter { InProcess, Program };
void set_clip_writer(ClipWriter writer);

Result<SavedClip> save_replay_clip(App app, const std::optional<SquadEvent>& event, bool squad,
                                   const SaveClock& clock = system_save_clock());

// The pieces of a save, kept free of the system so they can be checked as tables.

// A teammate's moment: its seconds + its age in whole seconds + 1, at most `longest`, with no floor.
std::uint32_t squad_clip_seconds(const SquadEvent& event, std::uint32_t longest);
// The game's own length when it has one, else clip_seconds; within 5..longest.
std::uint32_t clip_seconds_for(const Settings& settings, const std::optional<std::string>& game,
                               std::uint32_t longest);
// The length of a save that extends a previous clip of `previous` seconds (rounded up) cut `elapsed` whole seconds
// ago, or none when the longer clip would not fit within `longest` and would lose the start of the previous one.
std::optional<std::uint32_t> extended_seconds(std::uint64_t elapsed, std::uint32_t previous, std::uint32_t own,
                                              std::uint32_t longest);
// "<prefix> <local time as %Y-%m-%d %H-%M-%S>", the prefix made a safe file-name part.
std::string clip_file_stem(std::string_view prefix, std::chrono::system_clock::time_point when);
// The segments of a clip of `seconds` that ends with segment `newest` (a newer one is left out): the fewest
// newest ones, starting on a keyframe, whose video spans at least that long, or all there are from the oldest
// keyframe; none without video. Segments whose modification time lies more than seconds + 5 s before the last
// one's (another recording's) are left out. Input ascending by index.
using SegmentVideoFn = std::function<std::optional<SegmentVideo>(const std::filesystem::path&)>;
std::vector<SegmentEntry> select_segments(const std::vector<SegmentEntry>& segments, std::uint32_t newest,
                                          double seconds, const SegmentVideoFn& video_of = segment_video);
// FFmpeg's output arguments after its input (read with -copyts): every stream from the keyframe at `start_pts`
// (90 kHz) on, copied into MP4 with the index in front, and the three audio tracks named when the recording keeps
// the microphone apart.
std::vector<std::string> clip_output_args(bool separate_mic, std::uint64_t start_pts,
                                          const std::filesystem::path& output);

}  // namespace zembra
