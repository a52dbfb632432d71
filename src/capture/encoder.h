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

// The FFmpeg encoder of a kind on Linux: "nvenc" h264_nvenc, "amf" h264_vaapi (FFmpeg has no AMF here: AMD cards
// encode through VA-API), "qsv" h264_qsv, any other text libx264.
std::string_view ffmpeg_encoder_name(std::string_view kind);

// How a kind's frames reach the graphics card on Linux. "nvenc" needs no device; "amf" is VA-API on the AMD
// card's render node; "qsv" is Quick Sync on the Intel card's render node, or VA-API on that node where the Quick
// Sync runtime is missing. Frames for VA-API go up to the card through "hwupload" on the node.
struct EncoderPath {
  std::string kind;                   // "nvenc", "amf", "qsv" or "x264"
  std::string ffmpeg_encoder;         // "h264_nvenc", "h264_vaapi", "h264_qsv" or "libx264"
  std::filesystem::path render_node;  // "/dev/dri/renderD128"; empty for NVENC and x264
  bool operator==(const EncoderPath&) const = default;
};

inline constexpr std::string_view kAmdVendor = "0x1002";
inline constexpr std::string_view kIntelVendor = "0x8086";

// The first render node, by name, whose card is made by `vendor` ("0x1002"), as its path under /dev/dri; read from
// `sys_root`/class/drm/renderD*/device/vendor (`sys_root` is "/sys" but for tests).
std::optional<std::filesystem::path> find_render_node(const std::filesystem::path& sys_root, std::string_view vendor);

// The hardware paths the probes try, in the kinds' order: nvenc; amf on an AMD node; qsv on an Intel node through
// Quick Sync, then through VA-API. A path whose card is missing is left out.
std::vector<EncoderPath> hardware_paths(const std::filesystem::path& sys_root = "/sys");

// The path a recorder or a trim uses for a kind: the one its probe found on this machine (or the remembered
// answer gave), else the kind's first path, on the first render node of its vendor (or renderD128 when there is
// none, so that FFmpeg fails as it would with a missing card). Any text other than the three kinds is x264.
EncoderPath encoder_path(std::string_view kind, const std::filesystem::path& sys_root = "/sys");

// The arguments before the inputs that open the path's device: "-init_hw_device vaapi=va:<node> -filter_hw_device
// va" for VA-API, "-qsv_device <node>" for Quick Sync, nothing otherwise.
std::vector<std::string> encoder_device_args(const EncoderPath& path);
// The end of the video filter: "format=nv12,hwupload" for VA-API, "format=nv12" for Quick Sync, else
// "format=yuv420p".
std::string encoder_format_filter(const EncoderPath& path);

// The arguments that follow ffmpeg_command for one probe: five black 256x256 NV12 frames into the null muxer,
// through the path's device.
std::vector<std::string> encoder_probe_args(const EncoderPath& path);

// Runs one probe per path from `base` (ffmpeg_command()), all at the same time; the index of the first path in
// the list whose FFmpeg exits with 0 within `limit`, or none. A probe that cannot start, fails, or hangs past the
// limit counts as failed. Probes still running once the answer is known are ended.
std::optional<std::size_t> probe_encoders(proc::SpawnRequest base, std::span<const EncoderPath> paths,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// Answers which of the paths is the first that works; the seam tests replace.
using EncoderProbe = std::function<std::optional<std::size_t>(std::span<const EncoderPath> paths)>;

// The facts on this machine that the probes' answer depends on, as text: FFmpeg's program (its path, file
// identity, size and modification time, which every new version changes), the kernel, each render node's driver
// and device, the driver modules' versions, and the driver libraries FFmpeg's hardware encoders load. Reading
// them costs a few file-system lookups, no process.
std::string encoder_environment();

// An answer of the probes and the facts it was found under.
struct RememberedEncoder {
  std::string kind;         // "nvenc", "amf", "qsv" or "x264"
  std::string environment;  // encoder_environment() then
  // The path the kind was found on: its FFmpeg encoder and render node. The answer holds only while that path
  // is still one of the machine's (the card on that node is the same).
  std::string ffmpeg_encoder;
  std::string render_node;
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
  std::function<std::vector<EncoderPath>()> paths;  // hardware_paths()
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
