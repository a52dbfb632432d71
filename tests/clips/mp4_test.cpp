/*
 * Checks mp4_duration, which reads the duration from the mvhd box inside moov, and find_mp4_box,
 * on hand-built byte strings and on a clip from FFmpeg. The helpers build big-endian boxes, each a
 * 32-bit size that counts its own 8-byte header, then the type, then the payload. mvhd_v0 and
 * mvhd_v1 lay out version and flags, two times, the timescale and the duration, with 32- or 64-bit
 * fields.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "clip_test_env.h"
#include "clips/mp4.h"
#include "fakes/temp_dir.h"

namespace zembra::testing {
namespace {

// Keeps the low 32 bits, most significant byte first: 0x200 becomes 00 00 02 00.
std::string be32(std::uint64_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFF); }
// The size counts the header: box("free", "") is 8 bytes with size 8.
std::string box(std::string_view type, const std::string& payload) {
  return be32(8 + payload.size()) + std::string(type) + payload;
}
// Version 0 fields: 4 bytes of version and flags, 4 each for the two times, the timescale and the
// duration, then 80 zero bytes; seconds are duration / timescale.
std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", std::string("\0\0\0\0", 4) + be32(1) + be32(2) + be32(timescale) + be32(duration) +
                         std::string(80, '\0'));
}
// Version 1 widens the two times and the duration to 8 bytes; the timescale stays 32 bits.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", std::string("\1\0\0\0", 4) + be64(1) + be64(2) + be32(timescale) + be64(duration) +
                         std::string(80, '\0'));
}
// 8 header bytes plus a 16-byte payload make kFtyp 24 bytes.
const std::string kFtyp = box("ftyp", "isom" + be32(0x200) + "isomiso2");

struct DurationCase {
  const char* what;
  std::string bytes;
  std::optional<double> expected;
};

TEST(Mp4Duration, the_box_walker_reads_good_headers_and_refuses_hostile_ones) {
  TempDir dir;
  // Expected values are duration / timescale: 30500 / 1000 = 30.5 and 2^32 / 90000 ≈ 47721.86. A
  // size-0 moov runs to the end of the file and gives 10 / 4 = 2.5. A 64-bit size counts the
  // 16-byte header it has.
  const DurationCase cases[] = {
      {"version 0 header", kFtyp + box("moov", mvhd_v0(1000, 30500)), 30.5},
      {"version 1 header, 64-bit duration", kFtyp + box("moov", mvhd_v1(90000, 0x1'0000'0000ull)),
       4294967296.0 / 90000},
      {"any version but 1 reads as 0", kFtyp + box("moov", [] {
         std::string b = mvhd_v0(10, 25);
         // Byte 8 is the version, the first payload byte after mvhd's 8-byte header; 7 is read as
         // version 0, giving 25 / 10 = 2.5.
         b[8] = 7;
         return b;
       }()), 2.5},
      {"timescale 0", kFtyp + box("moov", mvhd_v0(0, 100)), std::nullopt},
      {"mvhd after another box inside moov", kFtyp + box("moov", box("trak", "xxxx") + mvhd_v0(2, 5)), 2.5},
      {"moov after mdat", kFtyp + box("mdat", std::string(1000, 'x')) + box("moov", mvhd_v0(1, 7)), 7.0},
      {"moov with a 64-bit size (header of 16 bytes)",
       kFtyp + be32(1) + "moov" + be64(16 + mvhd_v0(1, 9).size()) + mvhd_v0(1, 9), 9.0},
      {"moov with size 0 runs to the end of the file", kFtyp + be32(0) + "moov" + mvhd_v0(4, 10), 2.5},
      {"a box smaller than its header ends the walk", be32(4) + "ftyp" + box("moov", mvhd_v0(1, 1)), std::nullopt},
      {"a 64-bit size smaller than 16 ends the walk", be32(1) + "ftyp" + be64(12) + box("moov", mvhd_v0(1, 1)),
       std::nullopt},
      {"a 64-bit size that wraps around ends the walk",
       be32(1) + "free" + be64(0xFFFF'FFFF'FFFF'FFF8ull) + box("moov", mvhd_v0(1, 1)), std::nullopt},
      {"a size past the end of the file", be32(0x7FFF'FFFF) + "free" + box("moov", mvhd_v0(1, 1)), std::nullopt},
      {"mvhd cut off inside its fields", kFtyp + be32(8 + 4 + 16) + "moov" + be32(8 + 4 + 16) + "mvhd" +
                                             std::string(4 + 6, '\0'),
       std::nullopt},
      {"a header cut off by the end of the file", kFtyp + "\0\0", std::nullopt},
      {"no moov", kFtyp + box("mdat", "data"), std::nullopt},
      {"a text file", "this is not a movie, only text that ends in .mp4\n", std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path path = dir / "c.mp4";
    ASSERT_TRUE(files::write_file_atomic(path, c.bytes));
    auto got = mp4_duration(path);
    // Stopping on a presence mismatch keeps the value check from reading an empty expected value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) EXPECT_DOUBLE_EQ(*got, *c.expected) << c.what;
  }
  // A missing file and a directory both give no duration.
  EXPECT_FALSE(mp4_duration(dir / "missing.mp4"));
  EXPECT_FALSE(mp4_duration(dir.path()));
}

TEST(Mp4Duration, find_mp4_box_gives_the_payload_and_the_boxs_own_end) {
  TempDir dir;
  fs::path path = dir / "b.mp4";
  std::string bytes = kFtyp + box("moov", mvhd_v0(1, 1));
  ASSERT_TRUE(files::write_file_atomic(path, bytes));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto moov = find_mp4_box(fd, 0, bytes.size(), "moov");
  ASSERT_TRUE(moov);
  // The moov payload starts after the 24-byte ftyp and moov's own 8-byte header, at 32, and runs
  // to the end of the file.
  EXPECT_EQ(*moov, (Mp4Box{kFtyp.size() + 8, bytes.size()}));
  // A range that ends inside a box still finds it; its end is not cut to the range.
  EXPECT_EQ(find_mp4_box(fd, 0, kFtyp.size() + 8, "moov"), moov);
  // A range ending at 31 cuts moov's header short, so the box is not found.
  EXPECT_FALSE(find_mp4_box(fd, 0, kFtyp.size() + 7, "moov"));
  EXPECT_FALSE(find_mp4_box(fd, 0, bytes.size(), "trak"));
  ::close(fd);
}

TEST(Mp4Duration, an_ffmpeg_clip_reads_as_ffprobe_says) {
  TempDir dir;
  fs::path clip = dir / "three.mp4";
  make_clip(clip, 3.0);
  auto info = probe(clip, {"-show_entries", "format=duration"});
  // ffprobe prints the duration as a string, which is parsed before the 0.01 s comparison.
  double expected = std::stod(info["format"]["duration"].get<std::string>());
  auto got = mp4_duration(clip);
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, expected, 0.01);
}

}  // namespace
}  // namespace zembra::testing
