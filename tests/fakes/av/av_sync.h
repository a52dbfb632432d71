// What a recording tells about its sync and its keyframes, read back with FFmpeg: the instants the picture
// turns white (av_marker's flashes) and the instants a 1 kHz beep starts, each on the file's own timeline.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace zembra::avsync {

struct Marks {
  std::vector<double> flashes;  // seconds
  std::vector<double> beeps;    // seconds
  // The frame before each flash, which still showed none: the flash came to the screen at most this long before
  // the recording shows it (a machine busy elsewhere grabs late now and then).
  std::vector<double> frames_before_flashes;
  // The frame after each flash. The grab stamps a frame before it takes its picture, which a busy X server hands
  // over late now and then: the picture shows the screen at some instant before the next frame's stamp.
  std::vector<double> frames_after_flashes;
};

// Decodes the first video and the first audio stream of `recording`; with `marker_size` ("WxH") only the top
// left corner the marker covers is looked at.
Result<Marks> find_marks(const std::filesystem::path& recording, std::string_view marker_size = "");

// Each flash paired with the beep nearest to it (within `max_apart`): beep minus flash, in seconds. Positive:
// the sound comes late.
std::vector<double> offsets(const Marks& marks, double max_apart = 0.25);

// The marker's own account of a flash: when its beep played and when the X server had drawn it, in seconds of
// the monotonic clock (its "flash DUE DRAWN" lines).
struct MarkerFlash {
  double due = 0;
  double drawn = 0;
};
std::vector<MarkerFlash> parse_marker_flashes(std::string_view output);
// When the marker's stream played its first sample (its "sound DUE" line), once it has said so.
std::optional<double> parse_marker_first_sound(std::string_view output);

// Whether process `pid` has a playback stream on the sound server that plays (is not paused).
bool plays_sound(int pid);

// The marker's output, read as it comes from `fd` until the marker ends (the destructor waits for that).
class MarkerLog {
 public:
  explicit MarkerLog(int fd);
  ~MarkerLog();
  MarkerLog(const MarkerLog&) = delete;
  MarkerLog& operator=(const MarkerLog&) = delete;
  std::vector<MarkerFlash> flashes();
  std::optional<double> first_sound();

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

// The monotonic clock's seconds minus the recording's at the recording's beeps, from the marker's account of
// when each beep played: `guess` (right within a quarter of the marker's half-second period) made exact by the
// median of what the beeps say. Only to find the marker's account of a recorded flash; it says nothing of sync.
double clock_minus_recording(const Marks& marks, const std::vector<MarkerFlash>& marker, double guess);

// offsets() with the marker's own lateness taken out: each recorded flash is matched to the marker's flash drawn
// nearest to it, placed on the monotonic clock by `clock_of` (recording seconds to clock seconds). A flash the
// marker drew late shows the sound that much early, through no fault of the recording.
std::vector<double> offsets_without_marker_lateness(const Marks& marks, const std::vector<MarkerFlash>& marker,
                                                    const std::function<double(double)>& clock_of,
                                                    double max_apart = 0.25);

// A flash of the recording with its beep: beep minus flash with the marker's lateness taken out, how long before
// the flash the frame before it was stamped, and how long after it the frame after it was. A recording in sync
// shows the flash on the first picture taken after it was drawn, taken between its own stamp and the next frame's:
// the offset lies between minus the gap before and the gap after, give or take the stamps' accuracy.
struct FlashPair {
  double offset = 0;
  double frame_gap = 0;
  double gap_after = 0;
};
std::vector<FlashPair> pairs_without_marker_lateness(const Marks& marks, const std::vector<MarkerFlash>& marker,
                                                    const std::function<double(double)>& clock_of,
                                                    double max_apart = 0.25);

// The video stream's frames in order: presentation time and whether it is a keyframe.
struct VideoFrame {
  double time = 0;
  bool key = false;
};
Result<std::vector<VideoFrame>> video_frames(const std::filesystem::path& recording);

// The frames, from the first keyframe on, that break the recorder's keyframe rule: a keyframe at the first frame a
// second or more after the one before (or `cap` frames after it), and at no other. A grab that falls behind makes
// a GOP longer than a second, but never holds a frame past the second that is not a keyframe. Times within
// `slack` of the second count either way (the stream's stamps are rounded).
std::vector<VideoFrame> frames_against_keyframe_rule(const std::vector<VideoFrame>& frames, std::size_t cap,
                                                     double slack = 0.002);

}  // namespace zembra::avsync
