// The running instant replay: FFmpeg capturing the screen into a RAM or disk buffer, fed with mixed sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "capture/audio_source.h"
#include "capture/ram_buffer.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/spawn.h"

namespace zembra {

struct MonitorSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const MonitorSize&) const = default;
};

struct RecorderAudio {
  std::vector<std::thread> threads;  // in the order they were started
  StopFlag stop;
};

struct RecorderRam {
  std::shared_ptr<RamReplayBuffer> buffer;
  std::thread reader;
};

struct Recorder {
  proc::Child child;
  std::filesystem::path buffer_dir;
  std::string encoder;
  std::vector<MonitorSize> monitors;
  std::optional<RecorderAudio> audio;
  std::optional<RecorderRam> ram;
  bool six_channels = false;
};

}  // namespace zembra
