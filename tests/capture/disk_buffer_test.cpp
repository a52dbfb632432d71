/*
 * Tests for reading buffer segment names, listing a folder's segments and taking the last line of
 * the FFmpeg log. Each test writes its files into a TempDir, a fresh folder that is removed with
 * everything in it when the test ends, so no test sees another's files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture/disk_buffer.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zembra-disk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates or truncates `name` in the folder and writes exactly these bytes, with no line feed
  // added.
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

// 4294967295 is the largest 32-bit value and is read, while one more is rejected. One leading plus
// and leading zeros are accepted. Case, a minus sign, empty digits and any trailing text are all
// rejected.
TEST(DiskBuffer, segment_names_are_read_exactly) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"seg_000012.ts", 12},      {"seg_12.ts", 12},         {"seg_+12.ts", 12},
      {"seg_0.ts", 0},            {"seg_4294967295.ts", 4294967295u},
      {"seg_4294967296.ts", {}},  {"seg_000012.TS", {}},     {"SEG_000012.ts", {}},
      {"seg_-1.ts", {}},          {"seg_.ts", {}},           {"seg_+.ts", {}},
      {"seg_12.ts.tmp", {}},      {"seg_1 2.ts", {}},        {"ffmpeg.log", {}},
      {"xseg_12.ts", {}},         {"seg_++12.ts", {}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_segment_index(name), expected) << name;
}

TEST(DiskBuffer, segments_list_in_numeric_order_and_skip_everything_else) {
  TempDir dir;
  for (const char* name : {"seg_000010.ts", "seg_000002.ts", "seg_000009.ts", "ffmpeg.log", "seg_7.TS", "notes"}) {
    dir.write(name, "x");
  }
  // This name ends in ".d", so it fails the name rule and must not be listed.
  fs::create_directory(dir.path() / "seg_000001.ts.d");
  auto list = list_segments(dir.path());
  // Only the three well-formed names are kept, ordered by number (2, 9, 10).
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (SegmentEntry{2, dir.path() / "seg_000002.ts"}));
  EXPECT_EQ(list[1], (SegmentEntry{9, dir.path() / "seg_000009.ts"}));
  EXPECT_EQ(list[2], (SegmentEntry{10, dir.path() / "seg_000010.ts"}));
}

TEST(DiskBuffer, an_empty_or_missing_folder_lists_nothing) {
  TempDir dir;
  EXPECT_TRUE(list_segments(dir.path()).empty());
  dir.write("ffmpeg.log", "line\n");
  EXPECT_TRUE(list_segments(dir.path()).empty());
  EXPECT_TRUE(list_segments(dir.path() / "missing").empty());
}

TEST(DiskBuffer, log_tail_is_the_last_line) {
  // A CRLF ending is dropped, and a trailing empty line makes the tail empty. An invalid byte
  // comes back as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"first\nsecond\n", "second"},
      {"first\r\nsecond\r\n", "second"},
      {"only line", "only line"},
      {"", ""},
      {"line\n\n", ""},
      {"a\nb\nlast without line feed", "last without line feed"},
      // One bad byte must not hide the line that says what went wrong.
      {"ok\nbad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [log, expected] : cases) {
    TempDir dir;
    dir.write("ffmpeg.log", log);
    EXPECT_EQ(ffmpeg_log_tail(dir.path()), expected) << log;
  }
  // A folder with no ffmpeg.log gives an empty tail rather than an error.
  TempDir empty;
  EXPECT_EQ(ffmpeg_log_tail(empty.path()), "");
}

TEST(DiskBuffer, log_tail_of_a_long_log_reads_only_its_end) {
  TempDir dir;
  std::string log;
  // About 20000 lines, several hundred kilobytes, so the tail must still be the final line.
  for (int i = 0; i < 20000; ++i) log += "error line " + std::to_string(i) + "\n";
  log += "the last one\n";
  dir.write("ffmpeg.log", log);
  EXPECT_EQ(ffmpeg_log_tail(dir.path()), "the last one");
}

}  // namespace
}  // namespace zembra
