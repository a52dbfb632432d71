// What the clip tests share: small clips and recorder-like streams made by FFmpeg, an app state with a clips and
// a data folder, and ffprobe/FFmpeg readings of a saved clip.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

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

}  // namespace zembra::testing
