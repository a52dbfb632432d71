#include "capture/encoder.h"

#include <signal.h>

#include <array>

#include "capture/ffmpeg.h"

namespace zembra {

std::string_view ffmpeg_encoder_name(std::string_view kind) {
  if (kind == "nvenc") return "h264_nvenc";
  if (kind == "amf") return "h264_amf";
  if (kind == "qsv") return "h264_qsv";
  return "libx264";
}

std::vector<std::string> encoder_probe_args(std::string_view ffmpeg_encoder) {
  return {"-f", "lavfi", "-i", "color=black:s=256x256:r=30", "-frames:v", "5", "-pix_fmt", "nv12",
          "-c:v", std::string(ffmpeg_encoder), "-f", "null", "-"};
}

bool probe_encoder(proc::SpawnRequest base, std::string_view ffmpeg_encoder, std::chrono::milliseconds limit) {
  auto args = encoder_probe_args(ffmpeg_encoder);
  base.args.insert(base.args.end(), args.begin(), args.end());
  auto child = proc::spawn(base);
  if (!child) return false;
  auto status = child->wait_for(limit);
  if (!status) {
    child->signal(SIGKILL);
    child->wait();
    return false;
  }
  return status->success();
}

std::string resolve_encoder(App app) {
  return resolve_encoder(app, [](std::string_view encoder) { return probe_encoder(ffmpeg_command(), encoder); });
}

std::string resolve_encoder(App app, const EncoderProbe& probe) {
  std::string setting = app.state.settings.with_locked([](const Settings& s) { return s.encoder; });
  if (setting != "auto") return setting;

  auto cached = app.state.encoder.lock();
  if (*cached) return **cached;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHardware = {{
      {"nvenc", "h264_nvenc"},
      {"amf", "h264_amf"},
      {"qsv", "h264_qsv"},
  }};
  std::string kind = "x264";
  for (const auto& [candidate, encoder] : kHardware) {
    if (probe(encoder)) {
      kind = candidate;
      break;
    }
  }
  *cached = kind;
  return kind;
}

}  // namespace zembra
