#include "av_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <cerrno>

#include "common/spawn.h"
#include "common/text.h"
#include "platform/audio.h"

namespace zembra::avsync {

namespace {

using namespace std::chrono_literals;

// The picture counts as flashed above this mean luma (the marker's bars stay far below it).
constexpr double kFlashLuma = 128.0;
// Sound above this level (dB) starts a beep, after at least kQuietBefore of sound below kQuietLevel that ended at
// most kOnset before it. A beep whose first samples fall at the end of a millisecond gives that millisecond a level
// between the two; the beeps of a recording all start at the same place in their millisecond, so counting such an
// onset as sound between beeps would lose every beep of the recording.
constexpr double kBeepLevel = -30.0;
constexpr double kQuietLevel = -40.0;
constexpr double kQuietBefore = 0.05;
constexpr double kOnset = 0.004;
// A cut into a stream decodes its first sound frames from half a context: nothing counts that early.
constexpr double kSettle = 0.25;

Result<std::string> ffmpeg_output(std::vector<std::string> args) {
  auto out = TRY(proc::run({.program = "ffmpeg", .args = std::move(args)}, 120s));
  if (!out.status.success()) return fail("ffmpeg could not read the recording: " + out.err);
  return out.out;
}

// Pairs of (pts_time, value) from ametadata/metadata print output: "frame:N pts:P pts_time:T" then "KEY=VALUE".
std::vector<std::pair<double, double>> printed_values(std::string_view text) {
  std::vector<std::pair<double, double>> out;
  std::optional<double> time;
  for (auto line : text::split_lines(text)) {
    if (auto at = line.find("pts_time:"); at != std::string_view::npos) {
      time = std::strtod(std::string(line.substr(at + 9)).c_str(), nullptr);
    } else if (auto eq = line.find('='); eq != std::string_view::npos && time) {
      std::string value(line.substr(eq + 1));
      out.emplace_back(*time, value == "-inf" ? -200.0 : std::strtod(value.c_str(), nullptr));
      time.reset();
    }
  }
  return out;
}

}  // namespace

Result<Marks> find_marks(const std::filesystem::path& recording, std::string_view marker_size) {
  Marks marks;
  std::string filter = "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-";
  if (!marker_size.empty()) {
    std::string size(marker_size);
    std::replace(size.begin(), size.end(), 'x', ':');
    filter = "crop=" + size + ":0:0," + filter;
  }
  std::string video = TRY(ffmpeg_output({"-hide_banner", "-loglevel", "error", "-copyts", "-i", recording.string(),
                                         "-map", "0:v:0", "-vf", filter, "-f", "null", "-"}));
  bool bright = false;
  auto frames = printed_values(video);
  double video_start = frames.empty() ? 0 : frames.front().first;
  double previous = video_start;
  for (auto [t, luma] : frames) {
    if (marks.frames_after_flashes.size() < marks.flashes.size()) marks.frames_after_flashes.push_back(t);
    bool now_bright = luma > kFlashLuma;
    if (now_bright && !bright && t >= video_start + kSettle) {
      marks.flashes.push_back(t);
      marks.frames_before_flashes.push_back(previous);
    }
    bright = now_bright;
    previous = t;
  }
  // A flash in the last frame has no frame after it: its picture was taken by its own stamp.
  if (marks.frames_after_flashes.size() < marks.flashes.size()) marks.frames_after_flashes.push_back(previous);
  // The level of every millisecond of the first audio stream.
  std::string audio = TRY(ffmpeg_output(
      {"-hide_banner", "-loglevel", "error", "-copyts", "-i", recording.string(), "-map", "0:a:0", "-af",
       "aresample=48000,asetnsamples=n=48:p=0,astats=metadata=1:reset=1,"
       "ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-",
       "-f", "null", "-"}));
  double quiet_since = -1;  // the first millisecond of the quiet that lasts now
  double quiet_until = -1;  // the last quiet millisecond
  double quiet_length = 0;  // how long the quiet before the last sound lasted
  bool in_beep = false;
  auto levels = printed_values(audio);
  double audio_start = levels.empty() ? 0 : levels.front().first;
  for (auto [t, level] : levels) {
    if (t < audio_start + kSettle) continue;
    if (level < kQuietLevel) {
      if (quiet_since < 0) quiet_since = t;
      quiet_until = t;
      in_beep = false;
      continue;
    }
    if (quiet_since >= 0) quiet_length = t - quiet_since;
    quiet_since = -1;
    if (!in_beep && level > kBeepLevel && quiet_until >= 0 && quiet_length >= kQuietBefore &&
        t - quiet_until <= kOnset) {
      marks.beeps.push_back(t);
      in_beep = true;
    }
  }
  return marks;
}

std::vector<double> offsets(const Marks& marks, double max_apart) {
  std::vector<double> out;
  for (double flash : marks.flashes) {
    auto nearest = std::min_element(marks.beeps.begin(), marks.beeps.end(),
                                    [&](double a, double b) { return std::abs(a - flash) < std::abs(b - flash); });
    if (nearest != marks.beeps.end() && std::abs(*nearest - flash) <= max_apart) out.push_back(*nearest - flash);
  }
  return out;
}

std::vector<MarkerFlash> parse_marker_flashes(std::string_view output) {
  std::vector<MarkerFlash> flashes;
  for (auto line : text::split_lines(output)) {
    MarkerFlash f;
    if (std::sscanf(std::string(line).c_str(), "flash %lf %lf", &f.due, &f.drawn) == 2) flashes.push_back(f);
  }
  return flashes;
}

std::optional<double> parse_marker_first_sound(std::string_view output) {
  for (auto line : text::split_lines(output)) {
    double due = 0;
    if (std::sscanf(std::string(line).c_str(), "sound %lf", &due) == 1) return due;
  }
  return std::nullopt;
}

bool plays_sound(int pid) {
  auto connection = audio::connect();
  if (!connection) return false;
  auto streams = audio::playback_streams(**connection);
  return streams && std::any_of(streams->begin(), streams->end(), [&](const audio::PlaybackStream& s) {
           return s.process_id == std::to_string(pid) && !s.corked;
         });
}

MarkerLog::MarkerLog(int fd)
    : reader_([this, fd] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return;
          std::lock_guard guard(mutex_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
      }) {}

MarkerLog::~MarkerLog() { reader_.join(); }

std::vector<MarkerFlash> MarkerLog::flashes() {
  std::lock_guard guard(mutex_);
  return parse_marker_flashes(text_);
}

std::optional<double> MarkerLog::first_sound() {
  std::lock_guard guard(mutex_);
  return parse_marker_first_sound(text_);
}

double clock_minus_recording(const Marks& marks, const std::vector<MarkerFlash>& marker, double guess) {
  std::vector<double> residuals;
  for (double beep : marks.beeps) {
    double at = beep + guess;
    auto nearest = std::min_element(marker.begin(), marker.end(), [&](const MarkerFlash& a, const MarkerFlash& b) {
      return std::abs(a.due - at) < std::abs(b.due - at);
    });
    if (nearest != marker.end() && std::abs(nearest->due - at) < 0.25) residuals.push_back(nearest->due - at);
  }
  if (residuals.empty()) return guess;
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                   residuals.end());
  return guess + residuals[residuals.size() / 2];
}

std::vector<FlashPair> pairs_without_marker_lateness(const Marks& marks, const std::vector<MarkerFlash>& marker,
                                                    const std::function<double(double)>& clock_of,
                                                    double max_apart) {
  std::vector<FlashPair> out;
  for (std::size_t i = 0; i < marks.flashes.size(); ++i) {
    double flash = marks.flashes[i];
    double at = clock_of(flash);
    auto drawn = std::min_element(marker.begin(), marker.end(), [&](const MarkerFlash& a, const MarkerFlash& b) {
      return std::abs(a.drawn - at) < std::abs(b.drawn - at);
    });
    double gap = i < marks.frames_before_flashes.size() ? flash - marks.frames_before_flashes[i] : 0;
    double gap_after = i < marks.frames_after_flashes.size() ? marks.frames_after_flashes[i] - flash : 0;
    // A frame shows the flash within one frame of its drawing, or within the gaps of a grab that ran late; no
    // account that near (and nearer than half the marker's period) is no match.
    double within = std::clamp(std::max(gap, gap_after) + 0.05, 0.1, 0.24);
    if (drawn == marker.end() || std::abs(drawn->drawn - at) > within) continue;
    // Its own beep, where the recording has it in sync: as long before the flash as the marker drew it late. (A
    // marker that drew a flash a whole period late has the next flash's beep nearest to it.)
    double beep_due = flash - (drawn->drawn - drawn->due);
    auto beep = std::min_element(marks.beeps.begin(), marks.beeps.end(),
                                 [&](double a, double b) { return std::abs(a - beep_due) < std::abs(b - beep_due); });
    if (beep == marks.beeps.end() || std::abs(*beep - beep_due) > max_apart) continue;
    out.push_back({*beep - beep_due, gap, gap_after});
  }
  return out;
}

std::vector<double> offsets_without_marker_lateness(const Marks& marks, const std::vector<MarkerFlash>& marker,
                                                    const std::function<double(double)>& clock_of,
                                                    double max_apart) {
  std::vector<double> out;
  for (const FlashPair& p : pairs_without_marker_lateness(marks, marker, clock_of, max_apart)) out.push_back(p.offset);
  return out;
}

Result<std::vector<VideoFrame>> video_frames(const std::filesystem::path& recording) {
  auto out = TRY(proc::run({.program = "ffprobe",
                            .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                                     "-of", "csv=p=0", recording.string()}},
                           60s));
  if (!out.status.success()) return fail("ffprobe could not read the recording: " + out.err);
  std::vector<VideoFrame> frames;
  for (auto line : text::split_lines(out.out)) {
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    frames.push_back({std::strtod(std::string(line.substr(0, comma)).c_str(), nullptr),
                      line.substr(comma + 1).starts_with("K")});
  }
  return frames;
}

std::vector<VideoFrame> frames_against_keyframe_rule(const std::vector<VideoFrame>& frames, std::size_t cap,
                                                     double slack) {
  std::vector<VideoFrame> wrong;
  auto first_key = std::find_if(frames.begin(), frames.end(), [](const VideoFrame& f) { return f.key; });
  if (first_key == frames.end()) return wrong;
  double key_at = first_key->time;
  std::size_t since_key = 0;
  for (auto it = std::next(first_key); it != frames.end(); ++it) {
    ++since_key;
    const double since = it->time - key_at;
    const bool capped = since_key >= cap;
    if (it->key ? !(since >= 1.0 - slack || capped) : (since >= 1.0 + slack || capped)) wrong.push_back(*it);
    if (it->key) {
      key_at = it->time;
      since_key = 0;
    }
  }
  return wrong;
}

}  // namespace zembra::avsync
