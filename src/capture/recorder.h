// The running instant replay: FFmpeg capturing the screen into a RAM or disk buffer, fed with mixed sound.
//
// FFmpeg grabs one XRandR monitor with x11grab, encodes H.264 with a keyframe every second of time, however many
// frames the grab delivers (and no extra keyframes at scene cuts), and no B-frames, takes the mixer's raw float sound on its standard input, and writes
// MPEG-TS to its standard output (read into the RAM buffer) or as one-second segment files in the buffer
// folder. A Recorder is stopped only through stop_recorder (capture/replay.h), which joins its threads; dropping
// one that still runs ends the process.
//
// Picture and sound share one clock. Each start takes a timeline origin; FFmpeg stamps every grab with the wall
// clock, and the recorder shifts those stamps by the origin (-copyts with -itsoffset), while the mixer's frame 0
// holds the sound played at the origin. A moment of the screen and the sound of that moment thus get the same
// timestamp, however long FFmpeg takes to start, and every restart takes a new origin.
//
// The buffer folder and its files are the user's alone (0700 and 0600): they hold the last minutes of the
// screen and the sound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/audio_source.h"
#include "capture/encoder.h"
#include "capture/monitors.h"
#include "capture/ram_buffer.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "core/settings.h"

namespace zembra {

struct RecorderAudio {
  std::vector<std::thread> threads;  // in the order they were started
  std::stop_source stop;
  std::shared_ptr<SourceList> sources;
};

struct RecorderRam {
  std::shared_ptr<RamReplayBuffer> buffer;
  std::thread reader;
};

// The instant both of the recording's clocks count from: the wall clock (FFmpeg's grab stamps) and the
// steady clock (the mixer).
struct TimelineOrigin {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  static TimelineOrigin now();
};

// What a recording leaves for saves to cut clips from: its RAM buffer, or the folder of its segments. Shared by
// the recorder, the app state and any save cutting from it, so it outlives a failed recorder while its
// replacement starts (see replay.h).
struct ReplayFootage {
  std::shared_ptr<RamReplayBuffer> ram;   // RAM mode
  std::filesystem::path segments_dir;      // disk mode
  bool six_channels = false;
  std::atomic<bool> writing{true};  // its FFmpeg may still add to it
  std::shared_ptr<const SourceList> sound;  // its mixer's sources, which tell how far the footage lags
};

struct Recorder {
  proc::Child child;
  std::filesystem::path buffer_dir;
  std::string encoder;
  std::vector<MonitorSize> monitors;
  std::optional<RecorderAudio> audio;
  std::optional<RecorderRam> ram;
  bool six_channels = false;
  TimelineOrigin origin{};  // sound frame 0 was played then
  std::shared_ptr<ReplayFootage> footage;
};

// Clears the buffer folder, starts FFmpeg on monitor `settings.monitor` and the threads that feed and read it.
// A failure is one sentence with its causes joined by ": " ("could not start ffmpeg: Permission denied (os error
// 13)"); nothing this call started is then left running.
Result<Recorder> start_recorder(const Settings& settings, std::string encoder,
                                const std::filesystem::path& buffer_dir,
                                std::shared_ptr<SharedGuarded<AppVolumes>> app_volumes);

// The pieces of the command line, kept free of the system so they can be checked as tables.

enum class AudioLayout { None, Stereo, SixChannels };

struct CaptureArea {
  std::string display;  // the X display name, as in DISPLAY
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

struct RecorderPlan {
  std::string encoder;
  EncoderPath path;  // how the encoder's frames reach the card (capture/encoder.h)
  std::uint32_t frame_rate = 60;
  CaptureArea area;
  std::optional<OutputSize> output_size;
  std::string quality = "medium";
  AudioLayout audio = AudioLayout::None;
  bool buffer_in_ram = false;
  std::chrono::system_clock::time_point origin{};  // the timeline origin on the wall clock
};

// FFmpeg's keyframe rule: the first frame, then the first frame a second or more after the previous keyframe.
inline constexpr std::string_view kKeyframeEverySecond = "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1))";

// `fps` limited to 15..240.
std::uint32_t recorder_frame_rate(std::uint32_t fps);
// 1080 for exactly "1080p", 720 for exactly "720p", else none (record at the captured size).
std::optional<std::uint32_t> target_height(std::string_view resolution);
// Sound on with either source; six channels (mix, applications, microphone) only with both and a separate track.
AudioLayout audio_layout(const Settings& settings);

struct OutputSizeChoice {
  std::optional<OutputSize> size;  // none: record at the captured size, no scaling
  bool proportions_change = false;  // the picture is stretched: worth a log line
  bool operator==(const OutputSizeChoice&) const = default;
};
// The size to record a width x height capture at: never taller than the target, even sizes, and a stretched
// low-resolution desktop recorded in the proportions of the panel that shows it (unless the panel keeps the
// picture's own proportions, or they differ by 2 % or less).
OutputSizeChoice choose_output_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> target,
                                    std::optional<MonitorMode> mode);

// The command line's choices from the settings, the encoder kind, the captured area, the output size and the
// timeline origin.
RecorderPlan plan_recorder(const Settings& settings, std::string encoder, CaptureArea area,
                           std::optional<OutputSize> output_size, std::chrono::system_clock::time_point origin);

// "-itsoffset" for the grab: minus the origin in seconds since the epoch, to the microsecond, and half a frame
// more. A frame is stamped with the instant of its grab but shows what changed during the frame before it, half
// a frame earlier on average; so stamped, a change and its sound are at most half a frame apart either way,
// instead of up to a whole frame with the sound always ahead.
std::string grab_offset(std::chrono::system_clock::time_point origin, std::uint32_t frame_rate);

// "scale=W:H,setsar=1,format=yuv420p" (the scaling only with an output size; nv12 for Quick Sync, and nv12 sent
// up to the card for VA-API).
std::string video_filter(const EncoderPath& path, std::optional<OutputSize> size);
// The whole FFmpeg argument list after the program name.
std::vector<std::string> recorder_args(const RecorderPlan& plan);

// The buffer folder is removed whole only when it is the app's own: named "buffer" and directly inside the
// app's local data folder. Any other folder only loses the segments and ffmpeg.log an earlier run left.
bool is_app_buffer_folder(const std::filesystem::path& dir);

}  // namespace zembra
