#include "capture/ram_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zembra {

namespace {

// Each new chunk is reserved at its predecessor's size plus 64 packets, so a chunk of steady size needs no
// regrowth while it fills.
constexpr std::size_t kChunkHeadroomBytes = 64 * kTsPacketSize;

TsPacket copy_packet(const std::uint8_t* packet) {
  TsPacket out;
  std::memcpy(out.data(), packet, kTsPacketSize);
  return out;
}

}  // namespace

std::shared_ptr<RamReplayBuffer> make_ram_buffer(std::size_t max_chunks) {
  RamBufferContents contents;
  contents.max_chunks = max_chunks;
  return std::make_shared<RamReplayBuffer>(std::move(contents));
}

std::uint16_t ts_pid(const std::uint8_t* packet) {
  return static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

bool opens_keyframe(const std::uint8_t* packet) {
  return ts_pid(packet) == kVideoPid && (packet[3] & 0x20) != 0 && packet[4] != 0 && (packet[1] & 0x40) != 0 &&
         (packet[5] & 0x40) != 0;
}

void file_ts_packet(RamBufferContents& buffer, const std::uint8_t* packet) {
  std::uint16_t pid = ts_pid(packet);
  if (pid == kPatPid) {
    buffer.pat = copy_packet(packet);
  } else if (pid == kPmtPid) {
    buffer.pmt = copy_packet(packet);
  } else if (opens_keyframe(packet) && !buffer.current.empty()) {
    std::vector<std::uint8_t> next;
    next.reserve(buffer.current.size() + kChunkHeadroomBytes);
    buffer.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer.current)));
    buffer.current = std::move(next);
    ++buffer.chunks_pushed;
    while (buffer.chunks.size() > buffer.max_chunks) buffer.chunks.pop_front();
  }
  buffer.current.insert(buffer.current.end(), packet, packet + kTsPacketSize);
}

void trim_ram_buffer(RamBufferContents& buffer, std::size_t max_chunks) {
  buffer.max_chunks = max_chunks;
  while (buffer.chunks.size() > buffer.max_chunks) buffer.chunks.pop_front();
}

std::size_t ram_buffer_reserved_bytes(const RamBufferContents& buffer) {
  std::size_t total = buffer.current.capacity();
  for (const auto& chunk : buffer.chunks) total += chunk->capacity();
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

void read_ts_stream(std::shared_ptr<RamReplayBuffer> buffer, proc::UniqueFd pipe) {
  TsReader reader(std::move(buffer));
  for (;;) {
    auto space = reader.read_space();
    ssize_t n = ::read(pipe.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.commit(static_cast<std::size_t>(n));
  }
}

std::optional<RamSnapshot> snapshot_newest_chunks(RamReplayBuffer& buffer, std::size_t count) {
  return buffer.with_locked([&](const RamBufferContents& b) -> std::optional<RamSnapshot> {
    if (!b.pat || !b.pmt) return std::nullopt;
    RamSnapshot snap;
    snap.pat = *b.pat;
    snap.pmt = *b.pmt;
    std::size_t take = std::min(count, b.chunks.size());
    snap.chunks.assign(b.chunks.end() - static_cast<std::ptrdiff_t>(take), b.chunks.end());
    snap.current = std::make_shared<const std::vector<std::uint8_t>>(b.current);
    return snap;
  });
}

}  // namespace zembra
