#include "capture/disk_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "capture/ram_buffer.h"
#include "common/spawn.h"
#include "common/text.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// Only the end of the log matters; an FFmpeg that keeps complaining must not make every look at it read
// megabytes.
constexpr off_t kLogTailBytes = 64 * 1024;

std::string read_tail(const fs::path& file) {
  proc::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "";
  off_t start = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
  std::string out;
  char buf[16384];
  for (off_t pos = start;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
    if (static_cast<off_t>(out.size()) >= kLogTailBytes) break;
  }
  return out;
}

// A segment's first video frame comes right after its tables, and its last one within the last few hundred
// packets; reading this much at each end finds both without reading the whole second of video.
constexpr std::size_t kSegmentScanBytes = 64 * 1024;

std::string read_at(int fd, off_t offset, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd, out.data() + got, count - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Calls `each` with every video packet that starts a frame and carries a timestamp, in order. The bytes start at
// a packet boundary.
template <class Fn>
void each_video_pts(std::span<const std::uint8_t> bytes, Fn&& each) {
  for (std::size_t at = 0; at + kTsPacketSize <= bytes.size(); at += kTsPacketSize) {
    const std::uint8_t* p = bytes.data() + at;
    if (p[0] != kTsSyncByte || ts_pid(p) != kVideoPid) continue;
    if (auto pts = packet_pts(p)) each(p, *pts);
  }
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<SegmentVideo> segment_video(const fs::path& segment) {
  proc::UniqueFd fd(::open(segment.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  auto video = segment_video_in(as_bytes(read_at(fd.get(), 0, kSegmentScanBytes)));
  if (!video) return std::nullopt;
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > kSegmentScanBytes) {
    std::size_t tail = (size - kSegmentScanBytes) / kTsPacketSize * kTsPacketSize;
    each_video_pts(as_bytes(read_at(fd.get(), static_cast<off_t>(tail), size - tail)),
                   [&](const std::uint8_t*, std::uint64_t pts) { video->last_pts = pts; });
  }
  return video;
}

std::optional<SegmentVideo> segment_video_in(std::span<const std::uint8_t> bytes) {
  std::optional<SegmentVideo> video;
  each_video_pts(bytes, [&](const std::uint8_t* p, std::uint64_t pts) {
    if (!video) video = SegmentVideo{pts, pts, opens_keyframe(p)};
    video->last_pts = pts;
  });
  return video;
}

std::optional<std::uint32_t> parse_segment_index(std::string_view name) {
  constexpr std::string_view kPrefix = "seg_";
  constexpr std::string_view kSuffix = ".ts";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  return text::parse_u32(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::vector<SegmentEntry> list_segments(const fs::path& folder) {
  std::vector<SegmentEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto index = parse_segment_index(text::lossy_utf8(it->path().filename().native()));
    if (index) out.push_back({*index, it->path()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

std::string ffmpeg_log_tail(const fs::path& folder) {
  std::string log = text::lossy_utf8(read_tail(folder / "ffmpeg.log"));
  auto lines = text::split_lines(log);
  return lines.empty() ? "" : std::string(lines.back());
}

}  // namespace zembra
