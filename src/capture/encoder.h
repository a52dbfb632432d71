// Which H.264 encoder FFmpeg uses: the `encoder` setting, or with "auto" the first hardware encoder whose probe
// succeeds (remembered in AppState.encoder until the setting changes), else the software x264. The probes run
// at the same time, each about a fifth of a second of FFmpeg starting up, and the order of the list decides.
//
// "auto"'s answer also outlives the run: encoder.json in the data folder keeps it with the facts it depends on
// (FFmpeg's program, the kernel, the graphics drivers). A later run whose facts are the same uses it without a
// probe, so starting the replay costs one FFmpeg start, not two in a row. When the facts changed (an FFmpeg or
// driver update), the kind that worked last is used for now while the probes run again in the background; their
// answer, when it differs, is what the next start of the recorder uses (a running recorder is not restarted for
// it), as after any other change of the encoder choice.
#pragma once

#include <chrono>
#include <filesystem>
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

// The facts on this machine that the probes' answer depends on, as text: FFmpeg's program (its path, file
// identity, size and modification time, which every new version changes), the kernel, each render node's driver
// and device, the driver modules' versions, and the driver libraries FFmpeg's hardware encoders load. Reading
// them costs a few file-system lookups, no process.
std::string encoder_environment();

// An answer of the probes and the facts it was found under.
struct RememberedEncoder {
  std::string kind;         // "nvenc", "amf", "qsv" or "x264"
  std::string environment;  // encoder_environment() then
  bool operator==(const RememberedEncoder&) const = default;
};

// The answer kept in `data_dir`; none when there is none, or it cannot be read as one (it is then probed anew
// and written over).
std::optional<RememberedEncoder> read_remembered_encoder(const std::filesystem::path& data_dir);
// Keeps the answer (private to the user, replaced whole). An empty `data_dir` keeps nothing.
void remember_encoder(const std::filesystem::path& data_dir, const RememberedEncoder& answer);

// What resolve_encoder reaches the system through; tests replace them.
struct EncoderSeams {
  EncoderProbe probe;
  std::function<std::string()> environment;
  std::function<void(std::function<void()>)> in_background;
};
EncoderSeams system_encoder_seams();

// The encoder kind to record with. Never fails. Concurrent first calls probe once: a turn is held for the whole
// probe sequence (never the cache's own lock, which the status reads).
std::string resolve_encoder(App app);
std::string resolve_encoder(App app, const EncoderProbe& probe);
std::string resolve_encoder(App app, const EncoderSeams& seams);

// The `encoder` setting changed: the cached kind, a background answer not yet taken up and the remembered answer
// are forgotten, so "auto" probes again at the next start.
void forget_encoder_choice(App app);

}  // namespace zembra
