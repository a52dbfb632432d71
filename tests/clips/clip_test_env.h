// What the clip tests share: small clips and recorder-like streams made by FFmpeg, an app state with a clips and
// a data folder, and ffprobe/FFmpeg readings of a saved clip.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_test_env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/spawn.h"
#include "common/text.h"
#include "core/clip_store.h"
#include "fakes/app_fixture.h"
#include "fakes/recorder_encoding.h"

namespace zembra::testing {

// Runs FFmpeg (or ffprobe) with the arguments; the test fails on a non-zero exit.
inline std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = proc::run(proc::SpawnRequest{.program = program, .args = args}, std::chrono::seconds(120));
  EXPECT_TRUE(out && out->status.success()) << program << " failed: " << (out ? out->err : out.error());
  return out ? out->out + out->err : "";
}

inline std::string ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  return run_tool("ffmpeg", args);
}

// A small MP4: a moving test picture at 320x180, 30 fps, a keyframe every second, and one tone.
inline void make_clip(const fs::path& path, double seconds = 2.0) {
  fs::create_directories(path.parent_path());
  std::string d = std::to_string(seconds);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=" + d, "-f", "lavfi", "-i", "sine=f=440:d=" + d,
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
          "-movflags", "+faststart", "-f", "mp4", path.string()});
}

// What the recorder writes, made without a screen: a moving picture at 640x360 and 30 fps whose frame turns white
// for 0.1 s at 2 s, 6 s, 10 s ..., with a 1 kHz beep in the sound at the same instants; H.264 with a keyframe
// every second and no B-frames, AAC; three audio tracks (everything, game and apps, microphone) when asked.
struct RecordingShape {
  double seconds = 11.5;  // the chunk being filled at the end is half a second long
  bool separate_mic = true;
};

inline std::vector<std::string> recording_inputs(const RecordingShape& shape) {
  std::string d = std::to_string(shape.seconds);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=" + d, "-f", "lavfi", "-i",
      "aevalsrc='if(between(mod(t,4),2,2.1),0.7*sin(2*PI*1000*t),0)|if(between(mod(t,4),2,2.1),0.7*sin(2*PI*1000*t),0)'"
      ":s=48000:d=" + d,
  };
  std::string graph = "[0:v]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='between(mod(t,4),2,2.1)',"
                      "format=yuv420p[v]";
  if (shape.separate_mic) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=300:sample_rate=48000:d=" + d});
    graph += ";[1:a]asplit=2[all][apps];[2:a]volume=0.01,aformat=channel_layouts=stereo[mic]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[all]", "-map", "[apps]", "-map",
                             "[mic]"});
  } else {
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "1:a"});
  }
  auto encoding = recorder_encoding_args(640, 360, "low");
  args.insert(args.end(), encoding.begin(), encoding.end());
  return args;
}

// The recording as one MPEG-TS stream, with the recorder's program and video PIDs.
inline fs::path recorder_stream(const fs::path& dir, const RecordingShape& shape = {}) {
  fs::path out = dir / "stream.ts";
  auto args = recording_inputs(shape);
  args.insert(args.end(), {"-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100",
                           out.string()});
  ffmpeg(args);
  return out;
}

// The recording as the disk buffer's one-second segments seg_%06d.ts.
inline void recorder_segments(const fs::path& dir, const RecordingShape& shape = {}) {
  fs::create_directories(dir);
  auto args = recording_inputs(shape);
  args.insert(args.end(), {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                           "-segment_format_options", "mpegts_flags=+initial_discontinuity",
                           (dir / "seg_%06d.ts").string()});
  ffmpeg(args);
}

// A RAM buffer filled with the stream, as the recorder's reader would have filed it.
inline std::shared_ptr<RamReplayBuffer> filled_ram_buffer(const fs::path& stream) {
  auto buffer = make_ram_buffer(1000);
  TsReader reader(buffer);
  std::string bytes = read_text(stream);
  reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return buffer;
}

inline json::Json probe(const fs::path& clip, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-v", "error", "-of", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(clip.string());
  auto out = proc::run(proc::SpawnRequest{.program = "ffprobe", .args = args}, std::chrono::seconds(60));
  if (!out || !out->status.success()) return json::Json();
  return json::Json::parse(out->out, nullptr, false);
}

inline std::vector<std::string> audio_handler_names(const fs::path& clip) {
  std::vector<std::string> names;
  auto info = probe(clip, {"-select_streams", "a", "-show_entries", "stream_tags=handler_name"});
  for (const auto& s : info["streams"]) names.push_back(s["tags"].value("handler_name", ""));
  return names;
}

inline bool starts_on_keyframe(const fs::path& clip) {
  auto info = probe(clip, {"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries", "packet=flags"});
  return !info["packets"].empty() && info["packets"][0].value("flags", "").starts_with("K");
}

// The sound levels of the audio tracks of make_tracks_clip, far enough apart that a reading tells them apart:
// everything, game and apps, microphone.
inline constexpr double kTrackVolumes[] = {0.5, 0.1, 0.01};

// A small MP4 with `tracks` audio tracks (0 to 3), each a tone at its own level of kTrackVolumes.
inline void make_tracks_clip(const fs::path& path, int tracks, double seconds = 2.0,
                             const std::string& size = "320x180") {
  fs::create_directories(path.parent_path());
  std::string d = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30:d=" + d};
  for (int i = 0; i < tracks; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(300 + 200 * i) + ":d=" + d});
  }
  args.insert(args.end(), {"-map", "0:v"});
  for (int i = 0; i < tracks; ++i) {
    args.insert(args.end(), {"-map", std::to_string(i + 1) + ":a", "-filter:a:" + std::to_string(i),
                             "volume=" + std::to_string(kTrackVolumes[i])});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-movflags", "+faststart", "-f", "mp4", path.string()});
  ffmpeg(args);
}

// The mean level in dB of one audio stream, as FFmpeg's volumedetect reads it; none when there is no such stream.
inline std::optional<double> mean_volume(const fs::path& clip, int audio_stream) {
  auto out = proc::run(proc::SpawnRequest{.program = "ffmpeg",
                                          .args = {"-hide_banner", "-i", clip.string(), "-map",
                                                   "0:a:" + std::to_string(audio_stream), "-af", "volumedetect",
                                                   "-f", "null", "-"}},
                       std::chrono::seconds(60));
  if (!out || !out->status.success()) return std::nullopt;
  auto at = out->err.find("mean_volume: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out->err.substr(at + 13));
}

// The mean level of make_tracks_clip's track: FFmpeg's tone is an eighth of full scale (-18 dB) and a sine averages
// 3 dB below its peak.
inline double track_level(int track) { return 20 * std::log10(kTrackVolumes[track]) - 21.0; }

inline int audio_stream_count(const fs::path& clip) {
  auto info = probe(clip, {"-select_streams", "a", "-show_entries", "stream=index"});
  return static_cast<int>(info["streams"].size());
}

inline double probed_duration(const fs::path& clip) {
  auto info = probe(clip, {"-show_entries", "format=duration"});
  return std::stod(info["format"].value("duration", "0"));
}

// The app's FFmpeg replaced on PATH for as long as this lives: a wrapper that logs each run's arguments (one line
// per run) and then runs the real FFmpeg, or one that writes a few bytes to its output (the last argument) and
// fails as a run that breaks halfway does, or none at all.
class FfmpegOnPath {
 public:
  enum class Kind { Logging, Failing, Missing };
  FfmpegOnPath(const fs::path& dir, Kind kind) : dir_(dir), old_path_(std::getenv("PATH")) {
    fs::create_directories(dir_);
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() + "'\n";
    script += kind == Kind::Failing ? "for last; do :; done\nprintf 'half a clip' > \"$last\"\nexit 1\n"
                                    : "exec /usr/bin/ffmpeg \"$@\"\n";
    if (kind != Kind::Missing) {
      EXPECT_TRUE(files::write_file_atomic(dir_ / "ffmpeg", script));
      fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
    }
    ::setenv("PATH", (dir_.string() + (kind == Kind::Missing ? "" : ":/usr/bin:/bin")).c_str(), 1);
  }
  ~FfmpegOnPath() { ::setenv("PATH", old_path_.c_str(), 1); }
  FfmpegOnPath(const FfmpegOnPath&) = delete;
  FfmpegOnPath& operator=(const FfmpegOnPath&) = delete;

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    auto text = files::read_file(log());
    if (!text) return lines;
    for (auto line : text::split_lines(*text)) lines.emplace_back(line);
    return lines;
  }

 private:
  fs::path log() const { return dir_ / "runs.log"; }
  fs::path dir_;
  std::string old_path_;
};

// The times (in the clip's own timeline) at which the picture turns white after being dark, and at which the
// first audio track sounds after silence. A clip that starts inside a flash or a beep has no edge for it.
inline std::vector<double> flash_times(const fs::path& clip) {
  std::string out = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", clip.string(), "-map", "0:v:0",
                                        "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                                        "-f", "null", "-"});
  std::vector<double> edges;
  std::optional<double> time;
  bool dark_before = false;
  for (auto line : text::split_lines(out)) {
    if (auto p = line.find("pts_time:"); p != std::string_view::npos) time = std::stod(std::string(line.substr(p + 9)));
    if (auto p = line.find("YAVG="); p != std::string_view::npos && time) {
      bool white = std::stod(std::string(line.substr(p + 5))) > 200;
      if (white && dark_before) edges.push_back(*time);
      dark_before = !white;
    }
  }
  return edges;
}

inline std::vector<double> beep_times(const fs::path& clip) {
  std::string out = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", clip.string(), "-map", "0:a:0",
                                        "-af", "silencedetect=n=-30dB:d=0.05,ametadata=print:key=lavfi.silence_end:file=-",
                                        "-f", "null", "-"});
  std::vector<double> edges;
  for (auto line : text::split_lines(out)) {
    if (auto p = line.find("silence_end="); p != std::string_view::npos) {
      edges.push_back(std::stod(std::string(line.substr(p + 12))));
    }
  }
  return edges;
}

// Counts the writes of each file in a folder. Every store write creates a temporary file of its own
// (".<name>.<pid>-<n>.tmp"), whose creation is counted: unlike renames, these events are never merged.
class WriteWatch {
 public:
  explicit WriteWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~WriteWatch() { ::close(fd_); }
  std::map<std::string, int> writes() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        if (name.starts_with('.') && name.ends_with(".tmp")) {
          name = name.substr(1, name.rfind('.', name.size() - 5) - 1);
          ++seen_[name];
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen_;
  }

 private:
  int fd_;
  std::map<std::string, int> seen_;
};

// A store whose files lie in `data_dir`.
inline ClipStore empty_store(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  return load_clip_store(data_dir);
}

// An app whose clips folder and store exist, encoding with x264 (no hardware probes).
struct LibraryApp : AppFixture {
  LibraryApp() {
    clips = dir / "clips";
    fs::create_directories(clips);
    fs::create_directories(state.data_dir);
    state.clips.set(load_clip_store(state.data_dir));
    state.settings.with_locked([](Settings& s) { s.encoder = "x264"; });
  }
  fs::path clips;
};

}  // namespace zembra::testing
