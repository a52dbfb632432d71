// What the capture threads hand to the mixer, and the per-application volume table.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/settings.h"

namespace zembra {

// Interleaved stereo floats at 48 kHz, oldest first; one producer appends, the mixer takes from the front.
struct SampleQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

// One input of the mixer. "mic" is the microphone; an application source is named by its pid in decimal.
struct AudioSource {
  std::string name;
  std::shared_ptr<SampleQueue> queue;
  float gain = 1.0f;
  bool primed = false;  // only the mixer touches it, under the list's lock
};

// Lock order: the list's mutex first, then one source queue's mutex at a time.
struct SourceList {
  std::mutex mutex;
  std::vector<AudioSource> sources;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace zembra
