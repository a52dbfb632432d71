#include "capture/recorder.h"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "capture/app_audio.h"
#include "capture/disk_buffer.h"
#include "capture/ffmpeg.h"
#include "capture/microphone.h"
#include "capture/mixer.h"
#include "common/files.h"
#include "core/log.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Quality {
  std::string q;
  std::uint32_t max_mbit;
};

Quality quality_of(std::string_view quality) {
  if (quality == "low") return {"28", 10};
  if (quality == "high") return {"20", 40};
  return {"24", 20};
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

// Each encoder also gets the option that stops it from adding keyframes at scene cuts, so that every GOP, and
// so every RAM chunk and disk segment, is one second long, and the one that makes a forced keyframe a point a
// reader can start from (an IDR frame; libx264 makes one of its own accord, and VA-API makes every forced
// keyframe one). VA-API adds no keyframes at cuts; its constant QP is the quality number, as AMF's is.
void append_encoder_args(std::vector<std::string>& args, const EncoderPath& path, std::string_view quality) {
  Quality q = quality_of(quality);
  if (path.ffmpeg_encoder == "h264_nvenc") {
    append(args, {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-surfaces", "4", "-rc", "vbr", "-cq", q.q,
                  "-b:v", "0", "-maxrate", fmt::format("{}M", q.max_mbit), "-bufsize",
                  fmt::format("{}M", 2 * q.max_mbit), "-no-scenecut", "1", "-forced-idr", "1"});
  } else if (path.ffmpeg_encoder == "h264_vaapi") {
    append(args, {"-c:v", "h264_vaapi", "-rc_mode", "CQP", "-qp", q.q});
  } else if (path.ffmpeg_encoder == "h264_qsv") {
    append(args, {"-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", q.q, "-adaptive_i", "0", "-forced_idr", "1"});
  } else {
    append(args, {"-c:v", "libx264", "-preset", "veryfast", "-crf", q.q, "-sc_threshold", "0"});
  }
}

constexpr std::string_view kSixChannelGraph =
    "[0:a]asplit=3[x][y][z];[x]pan=stereo|c0=c0|c1=c1[all];[y]pan=stereo|c0=c2|c1=c3[apps];"
    "[z]pan=stereo|c0=c4|c1=c5[mic]";

// Both pipes hold a few of the mixer's and the RAM reader's periods, so that neither FFmpeg nor the mixer
// waits for the other between their wake-ups.
constexpr int kPipeBytes = 1024 * 1024;

void enlarge_pipe(const proc::UniqueFd& pipe) {
  if (pipe) ::fcntl(pipe.get(), F_SETPIPE_SZ, kPipeBytes);  // a refusal only means more wake-ups
}

// The folder and what is in it are private; a folder that existed before is made private too.
Result<void> make_private_folder(const fs::path& dir) {
  TRY_VOID(files::create_dirs(dir));
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(files::os_error(ec));
  return {};
}

// The picture waits this long at most for the sound of the applications that play at the start.
constexpr auto kAppSoundWait = 3s;

// Whether every application that played at the capture's first look has delivered sound.
bool app_sound_flows(SourceList& list) {
  std::lock_guard guard(list.mutex);
  if (!list.apps_listed) return false;
  return std::all_of(list.sources.begin(), list.sources.end(), [](AudioSource& s) {
    if (!s.playing_at_start) return true;
    std::lock_guard queue_guard(s.queue->mutex);
    return s.queue->totals.pushed > 0;
  });
}

// A recording whose picture starts before the sound of a playing game reaches the mixer has seconds with the game
// on screen and silent, and a clip saved then keeps them. So the picture waits for that sound (a few tens of
// milliseconds on an idle machine), though never longer than kAppSoundWait: a capture that cannot start must not
// keep the replay from recording.
void wait_for_app_sound(SourceList& list) {
  auto deadline = std::chrono::steady_clock::now() + kAppSoundWait;
  while (!app_sound_flows(list)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line("[recorder] the sound of the playing applications did not come within 3 s: the recording starts "
               "without it");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// What was captured before the timeline's origin is no part of the recording.
void drop_sound_before_origin(SourceList& list) {
  std::lock_guard guard(list.mutex);
  for (auto& s : list.sources) s.queue->clear();
}

void stop_audio_threads(RecorderAudio& audio) {
  audio.stop.request_stop();
  for (auto& thread : audio.threads) {
    if (thread.joinable()) thread.join();
  }
  audio.threads.clear();
}

void clear_buffer_folder(const fs::path& dir) {
  std::error_code ec;
  if (is_app_buffer_folder(dir)) {
    fs::remove_all(dir, ec);
    return;
  }
  log_fmt("[recorder] {} is not the app's own buffer folder: only old segments and ffmpeg.log are removed",
          dir.string());
  for (const auto& segment : list_segments(dir)) fs::remove(segment.path, ec);
  fs::remove(dir / "ffmpeg.log", ec);
}

}  // namespace

std::uint32_t recorder_frame_rate(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 15, 240); }

std::optional<std::uint32_t> target_height(std::string_view resolution) {
  if (resolution == "1080p") return 1080;
  if (resolution == "720p") return 720;
  return std::nullopt;
}

AudioLayout audio_layout(const Settings& s) {
  if (!s.record_system_audio && !s.record_mic) return AudioLayout::None;
  if (s.record_system_audio && s.record_mic && s.separate_mic_track) return AudioLayout::SixChannels;
  return AudioLayout::Stereo;
}

TimelineOrigin TimelineOrigin::now() {
  return TimelineOrigin{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string grab_offset(std::chrono::system_clock::time_point origin, std::uint32_t frame_rate) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(origin.time_since_epoch()).count();
  micros += 500'000 / std::max<std::uint32_t>(frame_rate, 1);
  return fmt::format("-{}.{:06}", micros / 1'000'000, micros % 1'000'000);
}

OutputSizeChoice choose_output_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> target,
                                    std::optional<MonitorMode> mode) {
  if (width == 0 || height == 0) return {};
  double aspect = static_cast<double>(width) / height;
  if (mode && !mode->keeps_aspect && mode->width != 0 && mode->height != 0) {
    bool same_orientation = (width < height) == (mode->width < mode->height);
    double native = same_orientation ? static_cast<double>(mode->width) / mode->height
                                     : static_cast<double>(mode->height) / mode->width;
    if (std::abs(native - aspect) / aspect > 0.02) aspect = native;
  }
  std::uint32_t out_h = target ? std::min(height, *target) : height;
  out_h -= out_h % 2;
  auto out_w = static_cast<std::uint32_t>(2 * std::round(out_h * aspect / 2));
  if (out_w == width && out_h == height) return {};
  OutputSizeChoice choice;
  choice.size = OutputSize{out_w, out_h};
  choice.proportions_change = std::uint64_t{out_w} * height != std::uint64_t{out_h} * width;
  return choice;
}

RecorderPlan plan_recorder(const Settings& settings, std::string encoder, CaptureArea area,
                           std::optional<OutputSize> output_size, std::chrono::system_clock::time_point origin) {
  EncoderPath path = encoder_path(encoder);
  return RecorderPlan{
      .encoder = std::move(encoder),
      .path = std::move(path),
      .frame_rate = recorder_frame_rate(settings.fps),
      .area = std::move(area),
      .output_size = output_size,
      .quality = settings.quality,
      .audio = audio_layout(settings),
      .buffer_in_ram = settings.buffer_in_ram,
      .origin = origin,
  };
}

std::string video_filter(const EncoderPath& path, std::optional<OutputSize> size) {
  std::string filter;
  if (size) filter = fmt::format("scale={}:{},setsar=1,", size->width, size->height);
  filter += encoder_format_filter(path);
  return filter;
}

std::vector<std::string> recorder_args(const RecorderPlan& plan) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-filter_threads", "1"};
  auto device = encoder_device_args(plan.path);
  args.insert(args.end(), device.begin(), device.end());
  bool audio = plan.audio != AudioLayout::None;
  // The sound pipe comes first and neither input is probed at length: probing the pipe after the grab has
  // started stalls the capture for more than a second.
  if (audio) {
    append(args, {"-thread_queue_size", "4096", "-f", "f32le", "-ar", "48000", "-ac",
                  plan.audio == AudioLayout::SixChannels ? "6" : "2", "-probesize", "32", "-analyzeduration", "0",
                  "-i", "pipe:0"});
  }
  // The grabs are stamped with the wall clock; shifted by the origin, they count from it, as the sound does.
  append(args, {"-itsoffset", grab_offset(plan.origin, plan.frame_rate), "-f", "x11grab", "-framerate",
                std::to_string(plan.frame_rate), "-draw_mouse", "1", "-video_size",
                fmt::format("{}x{}", plan.area.width, plan.area.height), "-probesize", "32", "-analyzeduration",
                "0", "-i", fmt::format("{}+{},{}", plan.area.display, plan.area.x, plan.area.y)});
  // Each frame keeps the stamp of its grab, to the microsecond. Fitted to a grid of frame slots instead, a frame
  // lands up to one and a half frames from its grab (the first grab of a run decides where the grid falls, and a
  // frame late to its slot pushes the ones after it), so a recording's sound would sit up to 50 ms off its
  // picture, differently on every start.
  append(args, {"-copyts", "-fps_mode:v", "passthrough", "-enc_time_base:v", "-1", "-map", audio ? "1:v" : "0:v"});
  if (plan.audio == AudioLayout::SixChannels) {
    append(args, {"-filter_complex_threads", "1", "-filter_complex", std::string(kSixChannelGraph), "-map",
                  "[all]", "-map", "[apps]", "-map", "[mic]"});
  } else if (plan.audio == AudioLayout::Stereo) {
    append(args, {"-map", "0:a"});
  }
  append(args, {"-vf", video_filter(plan.path, plan.output_size)});
  append_encoder_args(args, plan.path, plan.quality);
  // A keyframe every second of the recording's time, not every so many frames: when the grab falls behind (a
  // busy machine, a game taking every core) a GOP of frame_rate frames would last seconds, and the buffers' chunks
  // and segments with it. "-g" only caps a GOP should no keyframe be forced: at ten seconds' worth of frames, since
  // a grab that fell behind catches up in a burst of frames stamped close together, and a cap of two seconds' worth
  // could come before the second is over and put two keyframes a frame apart.
  append(args, {"-force_key_frames", std::string(kKeyframeEverySecond), "-g", std::to_string(10 * plan.frame_rate),
                "-bf", "0"});
  if (audio) append(args, {"-c:a", "aac", "-b:a", "160k"});
  if (plan.buffer_in_ram) {
    append(args, {"-f", "mpegts", "-flush_packets", "1", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid",
                  "0x100", "pipe:1"});
  } else {
    // Each segment starts its continuity counters afresh; the flag tells a reader of the joined segments so.
    append(args, {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-segment_format_options",
                  "mpegts_flags=+initial_discontinuity", "seg_%06d.ts"});
  }
  return args;
}

bool is_app_buffer_folder(const fs::path& dir) {
  if (dir.filename() != "buffer") return false;
  auto local = folders::local_data();
  if (!local) return false;
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(dir.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(*local, ec);
  if (ec) return false;
  return parent == base;
}

Result<Recorder> start_recorder(const Settings& settings, std::string encoder, const fs::path& buffer_dir,
                                std::shared_ptr<SharedGuarded<AppVolumes>> app_volumes) {
  clear_buffer_folder(buffer_dir);
  TRY_VOID(make_private_folder(buffer_dir));

  // The capture size is the monitor's own XRandR geometry, so the probe run the Windows capture needs to learn
  // the desktop size has no counterpart here.
  auto monitor_list = TRY(display::list_monitors());
  if (settings.monitor >= monitor_list.size()) {
    return fail(fmt::format("monitor {} not found: the screen has {} monitor{} (numbered from 0)", settings.monitor,
                            monitor_list.size(), monitor_list.size() == 1 ? "" : "s"));
  }
  std::vector<MonitorSize> monitors;
  for (const auto& m : monitor_list) monitors.push_back({m.width, m.height});
  const display::MonitorRect& rect = monitor_list[settings.monitor];
  const char* display_env = std::getenv("DISPLAY");
  if (!display_env || !*display_env) return fail("no X display to capture (DISPLAY is not set)");

  std::uint32_t frame_rate = recorder_frame_rate(settings.fps);
  auto width = static_cast<std::uint32_t>(std::max(rect.width, 0));
  auto height = static_cast<std::uint32_t>(std::max(rect.height, 0));
  OutputSizeChoice output =
      choose_output_size(width, height, target_height(settings.resolution), monitor_mode_for_capture(width, height));
  if (output.size && output.proportions_change) {
    log_fmt("[recorder] stretched screen {}x{}: recording at {}x{}", width, height, output.size->width,
            output.size->height);
  }

  // The applications' sound starts first: the timeline's origin comes once it flows.
  AudioLayout audio = audio_layout(settings);
  std::optional<RecorderAudio> threads;
  if (audio != AudioLayout::None) {
    threads.emplace();
    threads->sources = std::make_shared<SourceList>();
    if (settings.record_system_audio) {
      threads->threads.emplace_back(app_audio_manager, threads->stop.get_token(), app_volumes, threads->sources,
                                    AppAudioPeriods{});
      wait_for_app_sound(*threads->sources);
    }
  }
  auto fail_started = [&](std::string why) -> Result<Recorder> {
    if (threads) stop_audio_threads(*threads);
    return fail(std::move(why));
  };

  const TimelineOrigin origin = TimelineOrigin::now();
  if (threads) drop_sound_before_origin(*threads->sources);
  RecorderPlan plan =
      plan_recorder(settings, encoder, {display_env, rect.x, rect.y, width, height}, output.size, origin.wall);

  proc::UniqueFd log_fd(::open((buffer_dir / "ffmpeg.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log_fd) return fail_started(files::os_error(errno));

  proc::SpawnRequest request{
      .program = locate_ffmpeg(),
      .args = recorder_args(plan),
      .working_dir = buffer_dir,
      .stdin_mode = audio != AudioLayout::None ? proc::Stdio::Pipe : proc::Stdio::Null,
      .stdout_mode = settings.buffer_in_ram ? proc::Stdio::Pipe : proc::Stdio::Null,
      .stderr_to_fd = log_fd.get(),
      .die_with_app = true,
      .umask = 077,  // the segments it writes
  };
  auto child = proc::spawn(request);
  if (!child) return fail_started(fmt::format("could not start ffmpeg: {}", child.error()));
  log_fd.reset();

  Recorder recorder;
  recorder.child = std::move(*child);
  recorder.buffer_dir = buffer_dir;
  recorder.encoder = encoder;
  recorder.monitors = std::move(monitors);
  recorder.six_channels = audio == AudioLayout::SixChannels;
  recorder.origin = origin;

  enlarge_pipe(recorder.child.stdin_pipe);
  enlarge_pipe(recorder.child.stdout_pipe);

  if (threads) {
    std::stop_token stop = threads->stop.get_token();
    proc::UniqueFd ffmpeg_stdin = std::move(recorder.child.stdin_pipe);
    if (settings.record_mic) {
      auto queue = std::make_shared<SampleQueue>();
      {
        std::lock_guard guard(threads->sources->mutex);
        threads->sources->sources.push_back(AudioSource{"mic", queue, settings.mic_volume});
      }
      threads->threads.emplace_back(mic_thread, settings.mic_device, stop, queue);
    }
    threads->threads.emplace_back(mix_audio_loop, stop, threads->sources, std::move(ffmpeg_stdin),
                                  recorder.six_channels, origin.steady);
    recorder.audio = std::move(threads);
  }
  app_volumes.reset();

  recorder.footage = std::make_shared<ReplayFootage>();
  recorder.footage->six_channels = recorder.six_channels;
  if (recorder.audio) recorder.footage->sound = recorder.audio->sources;
  if (settings.buffer_in_ram) {
    RecorderRam ram;
    ram.buffer = make_ram_buffer(longest_clip_seconds(settings));
    ram.reader = std::thread(read_ts_stream, ram.buffer, std::move(recorder.child.stdout_pipe),
                             std::chrono::milliseconds(200));
    recorder.footage->ram = ram.buffer;
    recorder.ram = std::move(ram);
  } else {
    recorder.footage->segments_dir = buffer_dir;
  }

  log_fmt("[recorder] started: {}, {} fps, {}, monitor {}, buffer in {}{}", encoder, frame_rate, settings.resolution,
          settings.monitor, settings.buffer_in_ram ? "RAM" : "disk",
          recorder.six_channels ? ", separate mic track" : "");
  return recorder;
}

void RecorderDeleter::operator()(Recorder* recorder) const noexcept { delete recorder; }

}  // namespace zembra
