#include "capture/encoder.h"

#include <signal.h>

#include <array>
#include <mutex>
#include <thread>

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

namespace {

using namespace std::chrono_literals;

constexpr auto kProbePoll = 10ms;

constexpr std::array<std::string_view, 3> kHardwareKinds = {"nvenc", "amf", "qsv"};
constexpr std::array<std::string_view, 3> kHardwareEncoders = {"h264_nvenc", "h264_amf", "h264_qsv"};

// The answer once it is known: the first success with no open probe before it; none when all failed.
struct ProbeAnswer {
  bool known = false;
  std::optional<std::size_t> first;
};

ProbeAnswer answer_of(const std::vector<std::optional<bool>>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return {};  // still running: an answer after it must wait for it
    if (*results[i]) return {true, i};
  }
  return {true, std::nullopt};
}

}  // namespace

std::optional<std::size_t> probe_encoders(proc::SpawnRequest base, std::span<const std::string_view> ffmpeg_encoders,
                                          std::chrono::milliseconds limit) {
  // A child still running when this returns is killed and reaped by its destructor.
  std::vector<proc::Child> children(ffmpeg_encoders.size());
  std::vector<std::optional<bool>> results(ffmpeg_encoders.size());
  for (std::size_t i = 0; i < ffmpeg_encoders.size(); ++i) {
    proc::SpawnRequest request = base;
    auto args = encoder_probe_args(ffmpeg_encoders[i]);
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto child = proc::spawn(request);
    if (child) children[i] = std::move(*child);
    else results[i] = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool late = std::chrono::steady_clock::now() >= deadline;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (results[i]) continue;
      if (auto status = children[i].try_wait()) results[i] = status->success();
      else if (late) results[i] = false;
    }
    if (auto answer = answer_of(results); answer.known) return answer.first;
    std::this_thread::sleep_for(kProbePoll);
  }
}

std::string resolve_encoder(App app) {
  return resolve_encoder(app, [](std::span<const std::string_view> encoders) {
    return probe_encoders(ffmpeg_command(), encoders);
  });
}

std::string resolve_encoder(App app, const EncoderProbe& probe) {
  std::string setting = app.state.settings.with_locked([](const Settings& s) { return s.encoder; });
  if (setting != "auto") return setting;

  // One probe at a time. The cache's own lock is held only to read and write it: the status reads the cache on
  // the window's thread and must never wait for a probe.
  static std::mutex probe_turn;
  std::lock_guard turn(probe_turn);
  if (auto cached = app.state.encoder.copy()) return *cached;
  auto first = probe(kHardwareEncoders);
  std::string kind = first && *first < kHardwareKinds.size() ? std::string(kHardwareKinds[*first]) : "x264";
  app.state.encoder.set(kind);
  return kind;
}

}  // namespace zembra
