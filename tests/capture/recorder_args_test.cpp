/*
 * Tests the recorder's FFmpeg command line and the helpers behind it: the frame-rate limits, the
 * target-height texts, the sound layout, the buffer length, the grab offset, the output size and
 * the video filter. In the table test, each case tweaks default Settings, passes them through
 * plan_recorder, replaces the plan's encoder path with a fixed one, and compares recorder_args
 * joined into one string. The remaining tests call each helper directly with a small table of
 * inputs and expected results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/recorder.h"

namespace zembra {
namespace {

// Joins the arguments with single spaces so a whole command line can be written as one expected
// string; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The expected tail of every case whose settings keep buffer_in_ram true: MPEG-TS written to
// stdout.
const std::string kRamOut = "-f mpegts -flush_packets 1 -mpegts_pmt_start_pid 0x1000 -mpegts_start_pid 0x100 pipe:1";
// The expected tail when buffer_in_ram is false: one-second MPEG-TS segments numbered with six
// digits.
const std::string kDiskOut =
    "-f segment -segment_time 1 -segment_format mpegts -segment_format_options mpegts_flags=+initial_discontinuity "
    "seg_%06d.ts";
// Splits the six-channel input into three stereo outputs, all, apps and mic, each taken from its
// own pair of channels; expected only when both sources are recorded on a separate track.
const std::string kSixGraph =
    "[0:a]asplit=3[x][y][z];[x]pan=stereo|c0=c0|c1=c1[all];[y]pan=stereo|c0=c2|c1=c3[apps];"
    "[z]pan=stereo|c0=c4|c1=c5[mic]";

// A fixed origin makes the -itsoffset values exact: 1797185686.065818 s plus half a 30 fps frame
// in whole microseconds (16666) gives the -1797185686.082484 in grab30.
const auto kOrigin = std::chrono::system_clock::time_point(std::chrono::microseconds(1797185686065818));

struct ArgsCase {
  const char* name;
  // Applied to default-constructed Settings before planning.
  std::function<void(Settings&)> tweak;
  std::string encoder;
  CaptureArea area;
  // nullopt leaves the scale step out of -vf; a size adds scale=W:H,setsar=1 ahead of the format
  // step.
  std::optional<OutputSize> size;
  std::string expected;
};

// The path of each kind on a machine with an Intel card on renderD128 and an AMD one on renderD129.
EncoderPath on_both_cards(const std::string& kind) {
  if (kind == "amf") return {"amf", "h264_vaapi", "/dev/dri/renderD129"};
  if (kind == "qsv") return {"qsv", "h264_qsv", "/dev/dri/renderD128"};
  // Every other text, including an unknown one such as "Auto", takes whatever encoder_path returns
  // for it.
  return encoder_path(kind);
}

TEST(RecorderArgs, command_lines_for_every_encoder_sound_layout_and_buffer) {
  const CaptureArea small{":99", 0, 0, 640, 360};
  const CaptureArea second{":0.0", 2560, 0, 2560, 1440};
  // Every case starts from 30 fps, medium quality, no sound and the RAM buffer. separate_mic_track
  // starts true, so only a case that turns on both sources gets six channels.
  auto base = [](Settings& s) {
    s.fps = 30;
    s.quality = "medium";
    s.record_system_audio = false;
    s.record_mic = false;
    s.separate_mic_track = true;
    s.buffer_in_ram = true;
  };
  // The screen grab for the small area at 30 fps. It is input 0 when there is no sound (-map 0:v);
  // when the audio pipe comes first it becomes input 1 (-map 1:v).
  const std::string grab30 =
      "-itsoffset -1797185686.082484 -f x11grab -framerate 30 -draw_mouse 1 -video_size 640x360 -probesize 32 -analyzeduration 0 -i :99+0,0";
  const std::string head = "-hide_banner -loglevel error -y -filter_threads 1";
  // Raw 32-bit float audio at 48 kHz read from stdin; the channel count is 2 for stereo and 6 for
  // the separate-track layout.
  auto pipe_in = [](int channels) {
    return "-thread_queue_size 4096 -f f32le -ar 48000 -ac " + std::to_string(channels) +
           " -probesize 32 -analyzeduration 0 -i pipe:0";
  };

  // Across the table, -g is ten times the clamped frame rate (150, 300, 600, 2400), while the
  // force_key_frames expression still forces a keyframe each second. Quality picks crf 24 for
  // x264, cq 28/24/20 with maxrate 10M/20M/40M for nvenc, and qp 20 at high for VA-API.
  const std::vector<ArgsCase> cases = {
      {"x264, no sound, RAM", base, "x264", small, std::nullopt,
       head + " " + grab30 + " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v libx264 -preset veryfast -crf 24 -sc_threshold 0 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 " +
           kRamOut},
      {"nvenc, stereo, RAM, scaled second monitor at 60 fps",
       [&](Settings& s) {
         base(s);
         // 60 fps changes both the offset (half a frame is 8333 µs, giving .074151) and -g 600.
         s.fps = 60;
         s.record_system_audio = true;
       },
       "nvenc", second, OutputSize{1920, 1080},
       head + " " + pipe_in(2) +
           " -itsoffset -1797185686.074151 -f x11grab -framerate 60 -draw_mouse 1 -video_size 2560x1440 -probesize 32 -analyzeduration 0 -i "
           ":0.0+2560,0 -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 1:v -map 0:a -vf scale=1920:1080,setsar=1,format=yuv420p -c:v h264_nvenc -preset p4 "
           "-tune ll -surfaces 4 -rc vbr -cq 24 -b:v 0 -maxrate 20M -bufsize 40M -no-scenecut 1 -forced-idr 1 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 600 -bf 0 -c:a aac -b:a 160k " +
           kRamOut},
      {"amf, high, six channels, disk",
       [&](Settings& s) {
         base(s);
         // Both sources with a separate track make six channels, so the graph above and three
         // audio maps replace -map 0:a.
         s.quality = "high";
         s.record_system_audio = true;
         s.record_mic = true;
         s.buffer_in_ram = false;
       },
       "amf", small, std::nullopt,
       head + " -init_hw_device vaapi=va:/dev/dri/renderD129 -filter_hw_device va " + pipe_in(6) + " " + grab30 + " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 1:v -filter_complex_threads 1 -filter_complex " + kSixGraph +
           " -map [all] -map [apps] -map [mic] -vf format=nv12,hwupload -c:v h264_vaapi -rc_mode CQP -qp 20 "
           "-force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 -c:a aac -b:a 160k " +
           kDiskOut},
      {"qsv, low, microphone only, disk",
       [&](Settings& s) {
         base(s);
         s.quality = "low";
         // The microphone alone is a two-channel pipe, mapped like system sound.
         s.record_mic = true;
         s.buffer_in_ram = false;
       },
       "qsv", small, OutputSize{320, 180},
       head + " -qsv_device /dev/dri/renderD128 " + pipe_in(2) + " " + grab30 +
           " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 1:v -map 0:a -vf scale=320:180,setsar=1,format=nv12 -c:v h264_qsv -preset veryfast "
           "-global_quality 28 -adaptive_i 0 -forced_idr 1 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 -c:a aac -b:a 160k " +
           kDiskOut},
      {"nvenc at low quality",
       [&](Settings& s) {
         base(s);
         s.quality = "low";
       },
       "nvenc", small, std::nullopt,
       head + " " + grab30 +
           " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v h264_nvenc -preset p4 -tune ll -surfaces 4 -rc vbr -cq 28 -b:v 0 "
           "-maxrate 10M -bufsize 20M -no-scenecut 1 -forced-idr 1 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 " +
           kRamOut},
      {"nvenc at high quality",
       [&](Settings& s) {
         base(s);
         s.quality = "high";
       },
       "nvenc", small, std::nullopt,
       head + " " + grab30 +
           " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v h264_nvenc -preset p4 -tune ll -surfaces 4 -rc vbr -cq 20 -b:v 0 "
           "-maxrate 40M -bufsize 80M -no-scenecut 1 -forced-idr 1 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 " +
           kRamOut},
      {"an unknown encoder text records with libx264; an unknown quality is medium",
       [&](Settings& s) {
         base(s);
         // "ultra" is not a known quality, so the expected values are the medium ones (crf 24).
         s.quality = "ultra";
       },
       "Auto", small, std::nullopt,
       head + " " + grab30 + " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v libx264 -preset veryfast -crf 24 -sc_threshold 0 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 " +
           kRamOut},
      {"both sources without a separate track are one stereo mix",
       [&](Settings& s) {
         base(s);
         s.record_system_audio = true;
         s.record_mic = true;
         // Without the separate track, two sources still make one two-channel input.
         s.separate_mic_track = false;
       },
       "x264", small, std::nullopt,
       head + " " + pipe_in(2) + " " + grab30 +
           " -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 1:v -map 0:a -vf format=yuv420p -c:v libx264 -preset veryfast -crf 24 -sc_threshold 0 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 300 -bf 0 -c:a aac "
           "-b:a 160k " +
           kRamOut},
      {"fps 0 records at 15",
       [&](Settings& s) {
         base(s);
         // The clamped rate, 15, also sets the offset (half frame 33333 µs, giving .099151) and -g
         // 150.
         s.fps = 0;
       },
       "x264", small, std::nullopt,
       head +
           " -itsoffset -1797185686.099151 -f x11grab -framerate 15 -draw_mouse 1 -video_size 640x360 -probesize 32 -analyzeduration 0 -i "
           ":99+0,0 -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v libx264 -preset veryfast -crf 24 -sc_threshold 0 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 150 -bf 0 " +
           kRamOut},
      {"fps 300 records at 240",
       [&](Settings& s) {
         base(s);
         // Clamped to 240: half a frame is 2083 µs (.067901) and -g is 2400.
         s.fps = 300;
       },
       "x264", small, std::nullopt,
       head +
           " -itsoffset -1797185686.067901 -f x11grab -framerate 240 -draw_mouse 1 -video_size 640x360 -probesize 32 -analyzeduration 0 -i "
           ":99+0,0 -copyts -fps_mode:v passthrough -enc_time_base:v -1 -map 0:v -vf format=yuv420p -c:v libx264 -preset veryfast -crf 24 -sc_threshold 0 -force_key_frames expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1)) -g 2400 -bf 0 " +
           kRamOut},
  };
  for (const auto& c : cases) {
    Settings s;
    c.tweak(s);
    auto plan = plan_recorder(s, c.encoder, c.area, c.size, kOrigin);
    // The path is overwritten after planning, so the device nodes in the expected strings come
    // from on_both_cards and not from whatever path plan_recorder chose.
    plan.path = on_both_cards(c.encoder);
    EXPECT_EQ(joined(recorder_args(plan)), c.expected) << c.name;
  }
}

// "qsv" on an Intel card without the Quick Sync runtime: VA-API on the Intel node, at each quality's QP.
TEST(RecorderArgs, quick_sync_through_va_api_uploads_nv12_on_the_intel_node) {
  // Each quality paired with the VA-API QP it should give.
  const std::pair<const char*, const char*> qualities[] = {{"low", "28"}, {"medium", "24"}, {"high", "20"}};
  for (const auto& [quality, qp] : qualities) {
    Settings s;
    s.fps = 30;
    s.quality = quality;
    s.record_system_audio = false;
    s.record_mic = false;
    s.buffer_in_ram = true;
    auto plan = plan_recorder(s, "qsv", {":99", 0, 0, 640, 360}, OutputSize{320, 180}, kOrigin);
    // The "qsv" kind paired with the h264_vaapi codec, which must take the VA-API route: device
    // init plus nv12 and hwupload.
    plan.path = EncoderPath{"qsv", "h264_vaapi", "/dev/dri/renderD128"};
    std::string args = joined(recorder_args(plan));
    // With no sound there is no pipe input, so the hardware device options come straight before
    // the grab's -itsoffset.
    EXPECT_TRUE(args.starts_with("-hide_banner -loglevel error -y -filter_threads 1 -init_hw_device "
                                 "vaapi=va:/dev/dri/renderD128 -filter_hw_device va -itsoffset "))
        << args;
    EXPECT_NE(args.find(fmt::format(" -vf scale=320:180,setsar=1,format=nv12,hwupload -c:v h264_vaapi -rc_mode CQP "
                                    "-qp {} -force_key_frames ",
                                    qp)),
              std::string::npos)
        << args;
  }
}

TEST(RecorderArgs, frame_rate_is_limited_to_15_through_240) {
  // Values below 15 rise to 15 and values above 240 fall to 240; both bounds themselves are kept.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 15}, {14, 15}, {15, 15}, {60, 60},
                                                           {240, 240}, {241, 240}, {300, 240}};
  for (auto [fps, expected] : cases) EXPECT_EQ(recorder_frame_rate(fps), expected) << fps;
}

TEST(RecorderArgs, target_height_only_for_the_exact_texts) {
  EXPECT_EQ(target_height("1080p"), 1080u);
  EXPECT_EQ(target_height("720p"), 720u);
  // Only "1080p" and "720p", matched exactly (case and spaces count), give a height; any other
  // text means native size.
  EXPECT_EQ(target_height("native"), std::nullopt);
  EXPECT_EQ(target_height("1080P"), std::nullopt);
  EXPECT_EQ(target_height(" 720p"), std::nullopt);
}

TEST(RecorderArgs, sound_layout_from_the_two_sources_and_the_separate_track) {
  struct Case {
    bool system, mic, separate;
    AudioLayout expected;
  };
  // Six channels only when system sound, microphone and separate track are all on; either source
  // alone, or both mixed, is stereo.
  const Case cases[] = {
      {false, false, true, AudioLayout::None},     {true, false, true, AudioLayout::Stereo},
      {false, true, true, AudioLayout::Stereo},    {true, true, false, AudioLayout::Stereo},
      {true, true, true, AudioLayout::SixChannels},
  };
  for (const auto& c : cases) {
    Settings s;
    s.record_system_audio = c.system;
    s.record_mic = c.mic;
    s.separate_mic_track = c.separate;
    EXPECT_EQ(audio_layout(s), c.expected) << c.system << c.mic << c.separate;
  }
}

TEST(RecorderArgs, the_buffer_covers_the_longest_clip_length_within_5_to_600_s) {
  struct Case {
    std::uint32_t clip_seconds;
    std::optional<std::uint32_t> game_seconds;
    std::uint32_t expected;
  };
  // The result is the larger of the global and per-game lengths, limited to 5 through 600: {30,
  // 900} gives 600, {3, none} gives 5.
  const Case cases[] = {{30, 120, 120}, {3, std::nullopt, 5}, {3, 3, 5}, {30, 900, 600}, {601, std::nullopt, 600},
                        {30, std::nullopt, 30}};
  for (const auto& c : cases) {
    Settings s;
    s.clip_seconds = c.clip_seconds;
    // A game entry whose clip_seconds is unset must not lower or raise the result.
    s.game_settings["Other"] = GameSettings{};  // a game without its own length changes nothing
    if (c.game_seconds) s.game_settings["Game"].clip_seconds = c.game_seconds;
    EXPECT_EQ(longest_clip_seconds(s), c.expected) << c.clip_seconds;
  }
}

TEST(RecorderArgs, the_grab_offset_is_the_origin_and_half_a_frame_to_the_microsecond) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  // The offset is the negated origin plus half a frame, rounded down to microseconds: 5 µs at 15
  // fps gives 5 + 33333 = 33338 µs.
  EXPECT_EQ(grab_offset(system_clock::time_point(microseconds(1797185686065818)), 30), "-1797185686.082484");
  EXPECT_EQ(grab_offset(system_clock::time_point(microseconds(1700000000983334)), 60), "-1700000000.991667");
  EXPECT_EQ(grab_offset(system_clock::time_point(microseconds(1700000000999999)), 2), "-1700000001.249999");
  EXPECT_EQ(grab_offset(system_clock::time_point(microseconds(5)), 15), "-0.033338");
}

struct SizeCase {
  const char* name;
  std::uint32_t width, height;
  std::optional<std::uint32_t> target;
  std::optional<MonitorMode> mode;
  OutputSizeChoice expected;
};

TEST(RecorderOutputSize, table_of_captures_targets_and_panels) {
  // The third member is false for a panel that stretches the picture and true for one that centres
  // it, as the names of the rows using each show.
  const MonitorMode stretching{1920, 1080, false};
  const MonitorMode centering{1920, 1080, true};
  // The second member of each expected choice is true exactly where the output's proportions
  // differ from the capture's. Worked rows: 1366×768 at 720p gives 1280×720. 1920×1081 gives
  // 1918×1080. A portrait 1080×1440 compared with the 1080×1920 upright panel gives 1440 × 1080 /
  // 1920 = 810 wide.
  const std::vector<SizeCase> cases = {
      {"720p of 1080p, same proportions", 1920, 1080, 720, std::nullopt, {OutputSize{1280, 720}, false}},
      {"1080p of 1440p", 2560, 1440, 1080, std::nullopt, {OutputSize{1920, 1080}, false}},
      {"1080p never raises a 720p capture", 1280, 720, 1080, std::nullopt, {std::nullopt, false}},
      {"native keeps the capture", 1920, 1080, std::nullopt, stretching, {std::nullopt, false}},
      {"720p of 1366x768 changes proportions by rounding", 1366, 768, 720, std::nullopt,
       {OutputSize{1280, 720}, true}},
      {"a 4:3 desktop stretched on a 16:9 panel records 16:9", 1440, 1080, std::nullopt, stretching,
       {OutputSize{1920, 1080}, true}},
      {"the same desktop on a centering panel is kept", 1440, 1080, std::nullopt, centering, {std::nullopt, false}},
      {"an odd height is made even", 1920, 1081, std::nullopt, std::nullopt, {OutputSize{1918, 1080}, true}},
      {"proportions within 2 % of the panel's are not corrected", 1000, 1000, std::nullopt,
       MonitorMode{1015, 1000, false}, {std::nullopt, false}},
      {"proportions 3 % off the panel's are corrected", 1000, 1000, std::nullopt, MonitorMode{1030, 1000, false},
       {OutputSize{1030, 1000}, true}},
      {"a portrait desktop compares against the panel turned upright", 1080, 1440, std::nullopt, stretching,
       {OutputSize{810, 1440}, true}},
      {"a mode without a size corrects nothing", 1440, 1080, std::nullopt, MonitorMode{0, 1080, false},
       {std::nullopt, false}},
      {"a stretched desktop scaled down to 720p", 1440, 1080, 720, stretching, {OutputSize{1280, 720}, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_output_size(c.width, c.height, c.target, c.mode), c.expected) << c.name;
  }
}

TEST(RecorderOutputSize, video_filter_scales_first_and_ends_in_the_encoders_format) {
  // The device path is left empty for the encoders that use none; the expected filters show it has
  // no effect on them.
  const EncoderPath x264{"x264", "libx264", {}};
  const EncoderPath nvenc{"nvenc", "h264_nvenc", {}};
  const EncoderPath qsv{"qsv", "h264_qsv", "/dev/dri/renderD128"};
  const EncoderPath vaapi{"amf", "h264_vaapi", "/dev/dri/renderD129"};
  // Scaling, when present, comes first, then setsar=1 and the pixel format: yuv420p for libx264
  // and nvenc, nv12 for qsv and VA-API, with hwupload added only for h264_vaapi.
  EXPECT_EQ(video_filter(x264, std::nullopt), "format=yuv420p");
  EXPECT_EQ(video_filter(nvenc, OutputSize{1280, 720}), "scale=1280:720,setsar=1,format=yuv420p");
  EXPECT_EQ(video_filter(qsv, std::nullopt), "format=nv12");
  EXPECT_EQ(video_filter(qsv, OutputSize{1280, 720}), "scale=1280:720,setsar=1,format=nv12");
  EXPECT_EQ(video_filter(vaapi, OutputSize{1280, 720}), "scale=1280:720,setsar=1,format=nv12,hwupload");
}

}  // namespace
}  // namespace zembra
