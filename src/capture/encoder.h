// Which H.264 encoder FFmpeg uses: the `encoder` setting, or with "auto" the first hardware encoder whose probe
// succeeds (remembered in AppState.encoder until the setting changes), else the software x264. The probes run
// at the same time, each about a fifth of a second of FFmpeg starting up, and the order of the list decides.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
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

// Runs one probe per encoder from `base` (ffmpeg_command()), all at the same time; the index of the first
// encoder in the list whose FFmpeg exits with 0 within `limit`, or none. A probe that cannot start, fails, or
// hangs past the limit counts as failed. Probes still running once the answer is known are ended.
std::optional<std::size_t> probe_encoders(proc::SpawnRequest base, std::span<const std::string_view> ffmpeg_encoders,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// Answers which of the FFmpeg encoders ("h264_nvenc", ...) is the first that works; the seam tests replace.
using EncoderProbe = std::function<std::optional<std::size_t>(std::span<const std::string_view> ffmpeg_encoders)>;

// The encoder kind to record with. Never fails. Concurrent first calls probe once: the encoder lock is held
// for the whole probe sequence.
std::string resolve_encoder(App app);
std::string resolve_encoder(App app, const EncoderProbe& probe);

}  // namespace zembra
