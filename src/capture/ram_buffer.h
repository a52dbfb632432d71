// The replay in memory: FFmpeg's MPEG-TS output cut into chunks that each begin at a video keyframe.
//
// FFmpeg writes the program map on PID 0x1000 and the video on PID 0x100 (the recorder's output arguments fix
// both). A chunk starts at the video packet that opens a keyframe; the latest PAT and PMT are kept aside so any
// run of chunks ending with the newest can be played once they are put in front of it.
//
// The buffer is trimmed by the time its chunks cover (the keyframes' timestamps), never by their number: an
// encoder that adds a keyframe at a scene cut makes short chunks, and a fixed count would then hold too little.
// The storage of a chunk that falls out is reused for the next one when nobody else holds it, so a running
// buffer neither allocates nor touches new memory.
#pragma once

#include <array>
#include <chrono>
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
  // The stored chunks always cover at least this long (the longest clip length), the current one aside.
  std::uint32_t min_seconds = 0;
  std::uint64_t chunks_pushed = 0;  // never decreases
  // Video packets ever filed, the supervisor's measure of progress: they keep coming however slowly the grab
  // runs, where a whole chunk may take a while.
  std::uint64_t video_packets = 0;
  std::optional<std::uint64_t> newest_pts;  // the latest video timestamp filed (90 kHz)
  std::optional<TsPacket> pat;      // latest packet on PID 0
  std::optional<TsPacket> pmt;      // latest packet on PID 0x1000
  std::vector<std::uint8_t> spare;  // storage of a chunk that fell out, for the next one
};

using RamReplayBuffer = Guarded<RamBufferContents>;

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x0100;

// A new, empty buffer whose stored chunks cover at least `min_seconds`.
std::shared_ptr<RamReplayBuffer> make_ram_buffer(std::uint32_t min_seconds);

std::uint16_t ts_pid(const std::uint8_t* packet);
// The packet opens a video keyframe: video PID, payload unit start, and an adaptation field (of non-zero
// length) carrying the random access indicator. Audio packets carry that indicator too and never count.
bool opens_keyframe(const std::uint8_t* packet);

// The presentation time (90 kHz, 33 bits) in the PES header that a packet starting a PES packet carries, if
// it has one.
std::optional<std::uint64_t> packet_pts(const std::uint8_t* packet);

// How far the newest picture of an MPEG-TS stream (in pieces read one after the other, each of whole packets)
// runs past the newest sound of its least advanced sound track, in seconds: the whole picture when a track the
// program map lists has no sound yet. None when the map lists no sound track, or the stream holds no picture.
std::optional<double> picture_ahead_of_sound(std::span<const std::span<const std::uint8_t>> pieces);

// The presentation time of the keyframe that opens `chunk`; none for the first chunk of a recording, which
// holds what came before the first keyframe.
std::optional<std::uint64_t> chunk_start_pts(std::span<const std::uint8_t> chunk);

// The time from the start of stored chunk `index` to the start of the current chunk, in seconds; none when a
// timestamp is missing.
std::optional<double> seconds_covered_from(const RamBufferContents& buffer, std::size_t index);

// The seconds of video the buffer holds: from the oldest stored chunk that opens a keyframe (or the current one)
// to the newest video timestamp; 0 when it holds no keyframe yet.
double ram_buffer_held_seconds(const RamBufferContents& buffer);

// Files one whole 188-byte packet; the caller holds the buffer's lock.
void file_ts_packet(RamBufferContents& buffer, const std::uint8_t* packet);

// Sets the time to cover and drops the oldest chunks that are not needed for it. Without timestamps it keeps
// min_seconds + 2 chunks, as many as one keyframe a second needs.
void trim_ram_buffer(RamBufferContents& buffer, std::uint32_t min_seconds);

// The bytes the buffer holds: the sizes of every stored chunk and of the current one.
std::size_t ram_buffer_held_bytes(const RamBufferContents& buffer);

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
// FFmpeg flushes every packet, so after draining the pipe the reader rests for `rest` before it reads again,
// rather than waking for each packet; the pipe must hold what FFmpeg writes meanwhile.
void read_ts_stream(std::shared_ptr<RamReplayBuffer> buffer, proc::UniqueFd pipe,
                    std::chrono::milliseconds rest = std::chrono::milliseconds(200));

// What a saver takes: the tables and references to the newest chunks, copied under the lock (only the current,
// still growing chunk is copied). None until both tables have been seen.
struct RamSnapshot {
  TsPacket pat{};
  TsPacket pmt{};
  std::vector<Chunk> chunks;  // oldest first, ending with the newest stored chunk
  Chunk current;
  std::optional<std::uint64_t> start_pts;  // the keyframe the snapshot opens with (90 kHz)
};
// The newest `count` stored chunks.
std::optional<RamSnapshot> snapshot_newest_chunks(RamReplayBuffer& buffer, std::size_t count);

// The fewest newest chunks that hold at least `seconds` of video up to the newest frame (so a clip of `seconds`
// to `seconds` + one keyframe interval, however long the chunks are), or every chunk from the oldest keyframe
// when the buffer holds less. None until the tables and a keyframe have been seen.
std::optional<RamSnapshot> snapshot_newest_seconds(RamReplayBuffer& buffer, double seconds);

// Where such a snapshot starts: the index of its first stored chunk (chunks.size() when the current chunk alone
// does), or none when no chunk opens a keyframe.
std::optional<std::size_t> first_chunk_for_seconds(const RamBufferContents& buffer, double seconds);

}  // namespace zembra
