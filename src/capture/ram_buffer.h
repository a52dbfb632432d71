// The replay in memory: FFmpeg's MPEG-TS output cut into chunks that each begin at a video keyframe.
//
// FFmpeg writes the program map on PID 0x1000 and the video on PID 0x100 (the recorder's output arguments fix
// both). A chunk starts at the video packet that opens a keyframe; the latest PAT and PMT are kept aside so any
// run of chunks ending with the newest can be played once they are put in front of it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/guarded.h"
#include "common/spawn.h"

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

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x0100;

// A new, empty buffer that keeps at most `max_chunks` completed chunks.
std::shared_ptr<RamReplayBuffer> make_ram_buffer(std::size_t max_chunks);

std::uint16_t ts_pid(const std::uint8_t* packet);
// The packet opens a video keyframe: video PID, payload unit start, and an adaptation field (of non-zero
// length) carrying the random access indicator. Audio packets carry that indicator too and never count.
bool opens_keyframe(const std::uint8_t* packet);

// Files one whole 188-byte packet; the caller holds the buffer's lock.
void file_ts_packet(RamBufferContents& buffer, const std::uint8_t* packet);

// Sets the chunk limit and drops the oldest chunks beyond it.
void trim_ram_buffer(RamBufferContents& buffer, std::size_t max_chunks);

// The bytes the buffer has reserved: the capacities of every stored chunk and of the current one.
std::size_t ram_buffer_reserved_bytes(const RamBufferContents& buffer);

// The framing half of the reader thread: bytes read from FFmpeg go into read_space(), commit() files every
// whole packet under one lock and keeps an incomplete packet for the next read. A byte that should start a
// packet but is not 0x47 is dropped up to the next 0x47.
class TsReader {
 public:
  static constexpr std::size_t kReadBytes = 256 * kTsPacketSize;     // 48,128
  static constexpr std::size_t kPendingBytes = 512 * kTsPacketSize;  // 96,256

  explicit TsReader(std::shared_ptr<RamReplayBuffer> buffer);

  std::span<std::uint8_t> read_space();
  void commit(std::size_t count);
  // Copies `bytes` through read_space() and commit() in reads of at most kReadBytes.
  void feed(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<RamReplayBuffer> buffer_;
  std::vector<std::uint8_t> pending_;
  std::size_t used_ = 0;
};

// The body of the RAM reader thread: reads FFmpeg's standard output until it ends or fails, then closes it.
void read_ts_stream(std::shared_ptr<RamReplayBuffer> buffer, proc::UniqueFd pipe);

// What a saver takes: the tables and references to the newest chunks, copied under the lock (only the current,
// still growing chunk is copied). None until both tables have been seen.
struct RamSnapshot {
  TsPacket pat{};
  TsPacket pmt{};
  std::vector<Chunk> chunks;  // oldest first, at most the requested count, ending with the newest stored chunk
  Chunk current;
};
std::optional<RamSnapshot> snapshot_newest_chunks(RamReplayBuffer& buffer, std::size_t count);

}  // namespace zembra
