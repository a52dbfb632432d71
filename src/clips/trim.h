// Trimming a clip: one FFmpeg run that seeks to the start, re-encodes the picture with the recorder's encoder kind
// and the sound to AAC, and writes a new MP4 beside the clip, either as a new clip "<name> (trimmed).mp4" or in
// place of the clip. The clip itself is never written: the finished file is renamed over it or next to it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/encoder.h"
#include "clips/library.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// The video encoder's arguments for an encoder's path (capture/encoder.h: NVENC, VA-API, Quick Sync, else
// libx264). These aim at quality for an edit, not at the recorder's real-time capture settings.
std::vector<std::string> reencode_video_args(const EncoderPath& path);

struct TrimPlan {
  std::filesystem::path clip;
  double start = 0.0;  // seconds from the clip's beginning
  double end = 0.0;
  bool keep_all_audio = true;  // false: only the game and application sound (the clip's second audio stream)
  EncoderPath encoder;  // encoder_path() of the recorder's kind
  std::filesystem::path output;
};

// The arguments after ffmpeg_command() for one trim.
std::vector<std::string> trim_ffmpeg_args(const TrimPlan& plan);

// A second output of the trim's run, after its own: the new clip's picture one second in, as a thumbnail, to
// `part`. It comes from the frames FFmpeg decodes for the trim anyway; a thumbnail made by an FFmpeg run of its own,
// beside the trim or after it, cost a second start and decode, a tenth of the trim's time or more on a busy machine.
std::vector<std::string> trim_thumbnail_args(const std::filesystem::path& part);

// "<name> (trimmed).mp4" for the first, "<name> (trimmed <k>).mp4" for k = 2, 3, ...
std::string trimmed_file_name(std::string_view clip_name, int k);

struct TrimRequest {
  std::filesystem::path clip;  // already confined to the clips folder
  double start = 0.0;
  double end = 0.0;
  bool replace = false;
  bool mic = true;  // false leaves the microphone out of a clip that has it on a track of its own
  // Told about twice a second how many seconds of the new clip FFmpeg has written, of how many.
  std::function<void(double done, double total)> on_progress = {};
};

// The trimmed clip. A new clip takes over the clip's favourite mark, game and squad tag; a replaced clip keeps its
// own. Either gets a new thumbnail. Counts as a busy job from start to end.
Result<Clip> trim_clip(App app, const TrimRequest& request);

}  // namespace zembra
