// Which H.264 encoder FFmpeg uses: the `encoder` setting, or with "auto" the first hardware encoder whose probe
// succeeds (remembered in AppState.encoder until the setting changes), else the software x264.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spawn.h"
#include "core/app_state.h"

namespace zembra {

// The FFmpeg encoder of a kind: "nvenc", "amf" and "qsv" name the hardware encoders, any other text libx264.
std::string_view ffmpeg_encoder_name(std::string_view kind);

// The arguments that follow ffmpeg_command for one probe: five black 256x256 NV12 frames into the null muxer.
std::vector<std::string> encoder_probe_args(std::string_view ffmpeg_encoder);

// Runs one probe from `base` (ffmpeg_command()); true when FFmpeg exits with 0 within `limit`. A probe that
// cannot start, fails, or hangs past the limit (it is then killed) counts as failed.
bool probe_encoder(proc::SpawnRequest base, std::string_view ffmpeg_encoder,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Answers whether one FFmpeg encoder ("h264_nvenc", ...) works; the seam that tests replace.
using EncoderProbe = std::function<bool(std::string_view ffmpeg_encoder)>;

// The encoder kind to record with. Never fails. Concurrent first calls probe once: the encoder lock is held
// for the whole probe sequence.
std::string resolve_encoder(App app);
std::string resolve_encoder(App app, const EncoderProbe& probe);

}  // namespace zembra
