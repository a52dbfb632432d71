// The replay in memory: FFmpeg's MPEG-TS output cut into chunks that each begin at a video keyframe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/guarded.h"

namespace zembra {

using TsPacket = std::array<std::uint8_t, 188>;
// A stored chunk never changes, so a saver can keep references to it after the lock is released.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RamBufferContents {
  std::deque<Chunk> chunks;           // oldest first
  std::vector<std::uint8_t> current;  // the chunk being filled
  std::size_t max_chunks = 0;
  std::uint64_t chunks_pushed = 0;  // never decreases
  std::optional<TsPacket> pat;      // latest packet on PID 0
  std::optional<TsPacket> pmt;      // latest packet on PID 0x1000
};

using RamReplayBuffer = Guarded<RamBufferContents>;

}  // namespace zembra
