#include "capture/ram_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace zembra {

namespace {

// Each new chunk is reserved at its predecessor's size plus 64 packets, so a chunk of steady size needs no
// regrowth while it fills.
constexpr std::size_t kChunkHeadroomBytes = 64 * kTsPacketSize;
constexpr std::uint64_t kPtsHz = 90000;
constexpr std::uint64_t kPtsWrap = std::uint64_t{1} << 33;

TsPacket copy_packet(const std::uint8_t* packet) {
  TsPacket out;
  std::memcpy(out.data(), packet, kTsPacketSize);
  return out;
}

// Appends one packet. A chunk that outgrows its storage grows by an eighth, not by doubling, so what a
// chunk reserves stays close to what it holds.
void append_packet(std::vector<std::uint8_t>& chunk, const std::uint8_t* packet) {
  if (chunk.size() + kTsPacketSize > chunk.capacity()) {
    chunk.reserve(chunk.capacity() + std::max(kChunkHeadroomBytes, chunk.capacity() / 8));
  }
  chunk.insert(chunk.end(), packet, packet + kTsPacketSize);
}

// Takes back the storage of a chunk that fell out of the buffer when nobody else (a saver) holds it. Chunks are
// made as mutable vectors and only handed out as const, so writing to one that is ours alone is sound.
void reclaim(RamBufferContents& buffer, Chunk chunk) {
  if (chunk.use_count() != 1) return;
  auto& bytes = const_cast<std::vector<std::uint8_t>&>(*chunk);
  if (bytes.capacity() > buffer.spare.capacity()) buffer.spare = std::move(bytes);
}

// Storage for the next chunk: the spare one when there is one (it grows in place if the chunk needs more),
// else new storage of the previous chunk's size plus some room.
std::vector<std::uint8_t> next_chunk_storage(RamBufferContents& buffer, std::size_t previous_size) {
  std::vector<std::uint8_t> next = std::move(buffer.spare);
  buffer.spare = {};
  next.clear();
  if (next.capacity() < previous_size) next.reserve(previous_size + kChunkHeadroomBytes);
  return next;
}

void drop_front_chunk(RamBufferContents& buffer) {
  Chunk oldest = std::move(buffer.chunks.front());
  buffer.chunks.pop_front();
  reclaim(buffer, std::move(oldest));
}

void trim(RamBufferContents& buffer) {
  const double wanted = buffer.min_seconds;
  while (buffer.chunks.size() >= 2) {
    // The oldest chunk can go when the ones after it still cover the time on their own.
    auto covered = seconds_covered_from(buffer, 1);
    bool can_go = covered ? *covered >= wanted : buffer.chunks.size() > std::size_t{buffer.min_seconds} + 2;
    if (!can_go) break;
    drop_front_chunk(buffer);
  }
}

// The elementary streams a program map packet lists (FFmpeg's map fits in one packet); none when no map section
// starts in it or the section does not fit.
std::vector<std::uint16_t> program_map_pids(const std::uint8_t* p) {
  std::vector<std::uint16_t> pids;
  if ((p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) return pids;
  std::size_t at = (p[3] & 0x20) ? std::size_t{5} + p[4] : 4;
  if (at >= kTsPacketSize) return pids;
  at += std::size_t{1} + p[at];  // the pointer field
  if (at + 12 > kTsPacketSize || p[at] != 0x02) return pids;
  const std::size_t section_length = (static_cast<std::size_t>(p[at + 1] & 0x0F) << 8) | p[at + 2];
  if (section_length < 13 || at + 3 + section_length > kTsPacketSize) return pids;
  const std::size_t end = at + 3 + section_length - 4;  // the CRC ends the section
  std::size_t entry = at + 12 + ((static_cast<std::size_t>(p[at + 10] & 0x0F) << 8) | p[at + 11]);
  while (entry + 5 <= end) {
    pids.push_back(static_cast<std::uint16_t>(((p[entry + 1] & 0x1F) << 8) | p[entry + 2]));
    entry += 5 + ((static_cast<std::size_t>(p[entry + 3] & 0x0F) << 8) | p[entry + 4]);
  }
  return pids;
}

// `later` minus `earlier` in seconds, round the timestamps' wrap: negative when `later` is the earlier one.
double pts_minus(std::uint64_t later, std::uint64_t earlier) {
  const std::uint64_t ticks = (later + kPtsWrap - earlier) % kPtsWrap;
  if (ticks > kPtsWrap / 2) return -static_cast<double>(kPtsWrap - ticks) / kPtsHz;
  return static_cast<double>(ticks) / kPtsHz;
}

}  // namespace

std::optional<double> picture_ahead_of_sound(std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<std::uint16_t> sound;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> newest_sound;
  std::optional<std::uint64_t> first_picture, newest_picture;
  for (auto piece : pieces) {
    for (std::size_t at = 0; at + kTsPacketSize <= piece.size(); at += kTsPacketSize) {
      const std::uint8_t* p = piece.data() + at;
      if (p[0] != kTsSyncByte) continue;
      const std::uint16_t pid = ts_pid(p);
      if (pid == kPmtPid) {
        auto listed = program_map_pids(p);
        if (!listed.empty()) {
          std::erase(listed, kVideoPid);
          sound = std::move(listed);
        }
        continue;
      }
      auto pts = pid == kPatPid ? std::nullopt : packet_pts(p);
      if (!pts) continue;
      if (pid == kVideoPid) {
        if (!first_picture) first_picture = pts;
        newest_picture = pts;
        continue;
      }
      auto known = std::ranges::find(newest_sound, pid, &std::pair<std::uint16_t, std::uint64_t>::first);
      if (known == newest_sound.end()) newest_sound.emplace_back(pid, *pts);
      else known->second = *pts;
    }
  }
  if (sound.empty() || !newest_picture) return std::nullopt;
  double ahead = 0;
  for (std::uint16_t pid : sound) {
    auto known = std::ranges::find(newest_sound, pid, &std::pair<std::uint16_t, std::uint64_t>::first);
    const std::uint64_t heard_to = known == newest_sound.end() ? *first_picture : known->second;
    ahead = std::max(ahead, pts_minus(*newest_picture, heard_to));
  }
  return ahead;
}

std::shared_ptr<RamReplayBuffer> make_ram_buffer(std::uint32_t min_seconds) {
  RamBufferContents contents;
  contents.min_seconds = min_seconds;
  return std::make_shared<RamReplayBuffer>(std::move(contents));
}

std::uint16_t ts_pid(const std::uint8_t* packet) {
  return static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

bool opens_keyframe(const std::uint8_t* packet) {
  return ts_pid(packet) == kVideoPid && (packet[3] & 0x20) != 0 && packet[4] != 0 && (packet[1] & 0x40) != 0 &&
         (packet[5] & 0x40) != 0;
}

std::optional<std::uint64_t> packet_pts(const std::uint8_t* p) {
  if ((p[1] & 0x40) == 0) return std::nullopt;  // no PES packet starts here
  std::size_t payload = (p[3] & 0x20) ? 4 + 1 + p[4] : 4;  // after the adaptation field, when there is one
  // PES header: start code, stream id, length, two flag bytes, header length, then the PTS when flagged.
  if (payload + 14 > kTsPacketSize) return std::nullopt;
  const std::uint8_t* pes = p + payload;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) return std::nullopt;
  const std::uint8_t* t = pes + 9;
  auto byte = [&](int i) { return static_cast<std::uint64_t>(t[i]); };
  return (((byte(0) >> 1) & 0x07) << 30) | (byte(1) << 22) | ((byte(2) >> 1) << 15) | (byte(3) << 7) | (byte(4) >> 1);
}

std::optional<std::uint64_t> chunk_start_pts(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < kTsPacketSize || !opens_keyframe(chunk.data())) return std::nullopt;
  return packet_pts(chunk.data());
}

std::optional<double> seconds_covered_from(const RamBufferContents& buffer, std::size_t index) {
  if (index >= buffer.chunks.size()) return std::nullopt;
  auto from = chunk_start_pts(*buffer.chunks[index]);
  auto to = chunk_start_pts(buffer.current);
  if (!from || !to) return std::nullopt;
  // Timestamps wrap every 26.5 hours; the difference is taken round the wrap.
  std::uint64_t ticks = (*to + kPtsWrap - *from) % kPtsWrap;
  return static_cast<double>(ticks) / kPtsHz;
}

void file_ts_packet(RamBufferContents& buffer, const std::uint8_t* packet) {
  std::uint16_t pid = ts_pid(packet);
  if (pid == kVideoPid) {
    ++buffer.video_packets;
    if (auto pts = packet_pts(packet)) buffer.newest_pts = pts;
  }
  if (pid == kPatPid) {
    buffer.pat = copy_packet(packet);
  } else if (pid == kPmtPid) {
    buffer.pmt = copy_packet(packet);
  } else if (opens_keyframe(packet) && !buffer.current.empty()) {
    std::size_t previous_size = buffer.current.size();
    buffer.chunks.push_back(std::make_shared<std::vector<std::uint8_t>>(std::move(buffer.current)));
    ++buffer.chunks_pushed;
    buffer.current = next_chunk_storage(buffer, previous_size);
    append_packet(buffer.current, packet);
    trim(buffer);
    return;
  }
  append_packet(buffer.current, packet);
}

void trim_ram_buffer(RamBufferContents& buffer, std::uint32_t min_seconds) {
  buffer.min_seconds = min_seconds;
  trim(buffer);
}

namespace {

// Seconds from `from` to `to` on the 33-bit clock; none when `to` lies before `from` (a timeline that stepped
// back), which a difference of more than half the clock's range means.
std::optional<double> pts_seconds_between(std::uint64_t from, std::uint64_t to) {
  std::uint64_t ticks = (to + kPtsWrap - from) % kPtsWrap;
  if (ticks > kPtsWrap / 2) return std::nullopt;
  return static_cast<double>(ticks) / kPtsHz;
}

}  // namespace

std::optional<std::size_t> first_chunk_for_seconds(const RamBufferContents& buffer, double seconds) {
  std::optional<std::size_t> first;
  auto enough = [&](std::span<const std::uint8_t> chunk) {
    auto start = chunk_start_pts(chunk);
    if (!start) return true;  // nothing older can start a clip
    auto covered = buffer.newest_pts ? pts_seconds_between(*start, *buffer.newest_pts) : std::nullopt;
    if (!covered) return true;
    return *covered >= seconds;
  };
  if (chunk_start_pts(buffer.current)) {
    first = buffer.chunks.size();
    if (enough(buffer.current)) return first;
  }
  for (std::size_t i = buffer.chunks.size(); i-- > 0;) {
    if (!chunk_start_pts(*buffer.chunks[i])) break;
    first = i;
    if (enough(*buffer.chunks[i])) break;
  }
  return first;
}

double ram_buffer_held_seconds(const RamBufferContents& buffer) {
  auto first = first_chunk_for_seconds(buffer, std::numeric_limits<double>::infinity());
  if (!first || !buffer.newest_pts) return 0;
  const auto& chunk = *first < buffer.chunks.size() ? *buffer.chunks[*first] : buffer.current;
  auto start = chunk_start_pts(chunk);
  return start ? pts_seconds_between(*start, *buffer.newest_pts).value_or(0) : 0;
}

std::size_t ram_buffer_held_bytes(const RamBufferContents& buffer) {
  std::size_t total = buffer.current.size();
  for (const auto& chunk : buffer.chunks) total += chunk->size();
  return total;
}

TsReader::TsReader(std::shared_ptr<RamReplayBuffer> buffer)
    : buffer_(std::move(buffer)), pending_(kPendingBytes, 0) {}

std::span<std::uint8_t> TsReader::read_space() {
  // After each commit fewer than 188 bytes stay pending, so a whole read always fits.
  return std::span<std::uint8_t>(pending_).subspan(used_, kReadBytes);
}

void TsReader::commit(std::size_t count) {
  used_ += std::min(count, kReadBytes);
  std::size_t pos = 0;
  std::optional<RamReplayBuffer::Locked> locked;
  while (pos < used_) {
    if (pending_[pos] != kTsSyncByte) {
      auto* begin = pending_.data() + pos + 1;
      auto* end = pending_.data() + used_;
      pos = static_cast<std::size_t>(std::find(begin, end, kTsSyncByte) - pending_.data());
      continue;
    }
    if (used_ - pos < kTsPacketSize) break;
    if (!locked) locked.emplace(buffer_->lock());
    file_ts_packet(**locked, pending_.data() + pos);
    pos += kTsPacketSize;
  }
  locked.reset();
  std::memmove(pending_.data(), pending_.data() + pos, used_ - pos);
  used_ -= pos;
}

void TsReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto space = read_space();
    std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

void read_ts_stream(std::shared_ptr<RamReplayBuffer> buffer, proc::UniqueFd pipe, std::chrono::milliseconds rest) {
  TsReader reader(std::move(buffer));
  for (;;) {
    auto space = reader.read_space();
    ssize_t n = ::read(pipe.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.commit(static_cast<std::size_t>(n));
    // A short read emptied the pipe: what FFmpeg writes next can wait a moment and come in one read.
    if (static_cast<std::size_t>(n) < space.size()) std::this_thread::sleep_for(rest);
  }
}

namespace {

// The tables, the stored chunks from `first` on and a copy of the current one; the caller holds the lock.
RamSnapshot snapshot_from(const RamBufferContents& b, std::size_t first) {
  RamSnapshot snap;
  snap.pat = *b.pat;
  snap.pmt = *b.pmt;
  snap.chunks.assign(b.chunks.begin() + static_cast<std::ptrdiff_t>(first), b.chunks.end());
  snap.current = std::make_shared<const std::vector<std::uint8_t>>(b.current);
  snap.start_pts = chunk_start_pts(snap.chunks.empty() ? *snap.current : *snap.chunks.front());
  return snap;
}

}  // namespace

std::optional<RamSnapshot> snapshot_newest_chunks(RamReplayBuffer& buffer, std::size_t count) {
  return buffer.with_locked([&](const RamBufferContents& b) -> std::optional<RamSnapshot> {
    if (!b.pat || !b.pmt) return std::nullopt;
    return snapshot_from(b, b.chunks.size() - std::min(count, b.chunks.size()));
  });
}

std::optional<RamSnapshot> snapshot_newest_seconds(RamReplayBuffer& buffer, double seconds) {
  return buffer.with_locked([&](const RamBufferContents& b) -> std::optional<RamSnapshot> {
    if (!b.pat || !b.pmt) return std::nullopt;
    auto first = first_chunk_for_seconds(b, seconds);
    if (!first) return std::nullopt;
    return snapshot_from(b, *first);
  });
}

}  // namespace zembra
