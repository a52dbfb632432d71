/*
 * Reads an MP4's length straight from its box structure. find_mp4_box walks boxes laid end to end
 * by their size headers. mp4_duration uses it twice: first to find moov at the top level, then to
 * find mvhd inside moov's payload. It then reads the timescale and duration from mvhd, whose
 * layout depends on its version byte. Every read is positional (pread), so calls share no file
 * offset.
 */
#include "clips/mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/spawn.h"

namespace zembra {

namespace {

// Reads exactly `size` bytes at `offset`; false on an error or an early end of file.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // An offset above INT64_MAX cannot be expressed as an off_t; refusing it keeps pread from
    // getting a negative offset.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 is end of file before `size` bytes arrived, which counts as a failure.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  // Example: bytes 00 00 01 00 give 256.
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view type) {
  while (start <= end && end - start >= 8) {
    std::array<std::uint8_t, 8> header{};
    if (!read_exact(fd, start, header.data(), header.size())) return std::nullopt;
    std::uint64_t size = big_endian(header.data(), 4);
    std::uint64_t header_size = 8;
    // A size of 1 means a 64-bit size follows the type, so the header is 16 bytes.
    if (size == 1) {
      std::array<std::uint8_t, 8> large{};
      if (!read_exact(fd, start + 8, large.data(), large.size())) return std::nullopt;
      size = big_endian(large.data(), 8);
      header_size = 16;
    } else if (size == 0) {
      // A size of 0 means the box runs to the end of the searched range.
      size = end - start;
    }
    // A smaller size would not move the walk past this box's own header.
    if (size < header_size) return std::nullopt;
    std::uint64_t next = 0;
    if (__builtin_add_overflow(start, size, &next)) return std::nullopt;
    // A type that is not exactly four characters never matches.
    if (type.size() == 4 && std::memcmp(header.data() + 4, type.data(), 4) == 0) {
      return Mp4Box{start + header_size, next};
    }
    std::uint64_t next_header_end = 0;
    // The walk stops when the next box's 8-byte header would not fit before `end`.
    if (__builtin_add_overflow(next, 8, &next_header_end) || next_header_end > end) return std::nullopt;
    start = next;
  }
  return std::nullopt;
}

std::optional<double> mp4_duration(const std::filesystem::path& path) {
  proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  auto moov = find_mp4_box(fd.get(), 0, static_cast<std::uint64_t>(st.st_size), "moov");
  if (!moov) return std::nullopt;
  auto mvhd = find_mp4_box(fd.get(), moov->payload_start, moov->end, "mvhd");
  if (!mvhd) return std::nullopt;

  // Room for the 4 bytes of version and flags plus the larger, version 1, body.
  std::array<std::uint8_t, 4 + 28> header{};
  if (!read_exact(fd.get(), mvhd->payload_start, header.data(), 4)) return std::nullopt;
  const bool version1 = header[0] == 1;
  // Version 1: creation and modification times of 8 bytes, timescale 4, duration 8. Any other: 4, 4, 4, 4.
  const std::size_t body = version1 ? 28 : 16;
  if (!read_exact(fd.get(), mvhd->payload_start + 4, header.data() + 4, body)) return std::nullopt;
  const std::uint8_t* fields = header.data() + 4;
  std::uint64_t timescale = version1 ? big_endian(fields + 16, 4) : big_endian(fields + 8, 4);
  // Example, version 0: a timescale of 1000 and a duration of 61500 give 61.5 seconds.
  std::uint64_t duration = version1 ? big_endian(fields + 20, 8) : big_endian(fields + 12, 4);
  if (timescale == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

}  // namespace zembra
