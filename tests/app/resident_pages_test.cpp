// Dropping the resident pages of libraries the windows loaded: only pages that hold nothing but the file's
// bytes go, and what the program reads afterwards is unchanged.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/resident_pages.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// Text laid out as /proc/<pid>/smaps: each header line (start-end, permissions, offset, device,
// inode, path) opens a range whose fields follow until the next header. Only the first range has
// Size and VmFlags lines, and paths hold spaces, end in "(deleted)" or are empty.
constexpr const char* kSmaps =
    "7f0000000000-7f0000100000 r-xp 00010000 08:01 11 /usr/lib/libengine.so\n"
    "Size:               1024 kB\n"
    "Rss:                 512 kB\n"
    "Anonymous:             0 kB\n"
    "VmFlags: rd ex mr mw me sd\n"
    "7f0000100000-7f0000110000 r--p 00110000 08:01 11 /usr/lib/libengine.so\n"
    "Rss:                  64 kB\n"
    "Anonymous:            64 kB\n"
    "7f0000110000-7f0000120000 rw-p 00120000 08:01 11 /usr/lib/libengine.so\n"
    "Rss:                  64 kB\n"
    "Anonymous:            16 kB\n"
    "7f0000200000-7f0000300000 r--p 00000000 08:01 12 /usr/lib/libkept.so\n"
    "Rss:                 100 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000300000-7f0000400000 r--s 00000000 08:01 13 /home/me/My Voices/voice data.bin\n"
    "Rss:                 200 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000400000-7f0000500000 r--p 00000000 08:01 14 /usr/lib/libnever-touched.so\n"
    "Rss:                   0 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000500000-7f0000600000 rw-s 00000000 00:01 15 /SYSV00000000 (deleted)\n"
    "Rss:                6144 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000600000-7f0000700000 r--s 00000000 00:05 16 /dev/dri/card0\n"
    "Rss:                  32 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000700000-7f0000800000 r--p 00000000 08:01 17 /usr/lib/libold.so (deleted)\n"
    "Rss:                  32 kB\n"
    "Anonymous:             0 kB\n"
    "7f0000800000-7f0000900000 r--p 00000000 00:01 18 /memfd:pool (deleted)\n"
    "Rss:                  32 kB\n"
    "Anonymous:             0 kB\n"
    "55d000000000-55d000100000 rw-p 00000000 00:00 0 [heap]\n"
    "Rss:                4096 kB\n"
    "Anonymous:          4096 kB\n"
    "7f0000900000-7f0000a00000 r--p 00000000 00:00 0 \n"
    "Rss:                  16 kB\n"
    "Anonymous:            16 kB\n";

TEST(ResidentPages, only_read_only_file_pages_that_match_their_file_can_go) {
  auto ranges = parse_smaps(kSmaps);
  ASSERT_EQ(ranges.size(), 12u);
  EXPECT_EQ(ranges[0].start, 0x7f0000000000u);
  EXPECT_EQ(ranges[0].end, 0x7f0000100000u);
  EXPECT_EQ(ranges[0].rss_kib, 512);
  EXPECT_EQ(ranges[1].anonymous_kib, 64);
  // The third range's permissions begin rw, so it counts as writable.
  EXPECT_TRUE(ranges[2].writable);
  // The path is everything after the inode column, spaces included, not just the next
  // whitespace-separated word.
  EXPECT_EQ(ranges[4].path, "/home/me/My Voices/voice data.bin");
  EXPECT_TRUE(ranges[4].shared);
  EXPECT_EQ(ranges[10].path, "[heap]");
  EXPECT_EQ(ranges[11].path, "");

  std::vector<std::string> droppable;
  // droppable_ranges returns, in input order, the ranges that may go, leaving out any whose path
  // is in the second argument. The engine's first range, r-xp with 0 kB of its 512 kB Rss
  // anonymous, goes; its second, with 64 kB of 64 kB anonymous, stays.
  for (const auto& range : droppable_ranges(ranges, {"/usr/lib/libkept.so"})) droppable.push_back(range.path);
  // The engine's code goes; its relocated data (copied on write), its writable data, a kept library, untouched
  // ranges, shared memory, devices, files since replaced and anonymous memory stay.
  EXPECT_EQ(droppable, (std::vector<std::string>{"/usr/lib/libengine.so", "/home/me/My Voices/voice data.bin"}));
}

// Rereads /proc/self/smaps on every call and returns the Rss in KiB of the range holding the
// address, start inclusive and end exclusive. It returns -1 when no range holds it, which fails
// both the >= 4096 and the == 0 checks.
long resident_kib_at(const void* address) {
  for (const auto& range : parse_smaps([] {
         std::ifstream in("/proc/self/smaps");
         std::ostringstream text;
         text << in.rdbuf();
         return text.str();
       }())) {
    auto at = reinterpret_cast<std::uintptr_t>(address);
    if (at >= range.start && at < range.end) return range.rss_kib;
  }
  return -1;
}

TEST(ResidentPages, dropped_pages_read_back_the_same_and_changed_pages_stay) {
  const long page = sysconf(_SC_PAGESIZE);
  // 4 MiB, so full residency is 4096 KiB, the figure the checks below use.
  const std::size_t size = 4 << 20;
  fs::path path = fs::temp_directory_path() / ("zembra-pages-" + std::to_string(getpid()));
  std::vector<unsigned char> bytes(size);
  // The i / 4096 term shifts the pattern from one 4096-byte block to the next, so bytes read back
  // from the wrong page would not match.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  // The temporary stream is flushed and closed at the end of this statement, before open reads the
  // file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);

  // Taken before the test file is mapped, so the list drop_file_pages gets as kept cannot name it.
  const auto kept = mapped_files();
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A read-only mapping, all of it read; and one written once before it was made read-only, as the loader
  // does with a library's relocated data.
  auto* code = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* relocated = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  close(fd);
  ASSERT_NE(code, MAP_FAILED);
  ASSERT_NE(relocated, MAP_FAILED);
  // Comparing every byte faults in every page of both mappings, so the residency check below can
  // hold.
  ASSERT_EQ(std::memcmp(code, bytes.data(), size), 0);
  ASSERT_EQ(std::memcmp(relocated, bytes.data(), size), 0);
  // Writing one byte gives this mapping a private copy of its second page, which no longer matches
  // the file.
  relocated[page + 1] = 0xAB;
  ASSERT_EQ(mprotect(relocated, size, PROT_READ), 0);
  ASSERT_GE(resident_kib_at(code), 4096);

  long dropped = drop_file_pages(kept);

  EXPECT_GE(dropped, 4096);
  EXPECT_EQ(resident_kib_at(code), 0);
  // Reading again brings the pages back from the file, byte for byte.
  EXPECT_EQ(std::memcmp(code, bytes.data(), size), 0);
  EXPECT_EQ(relocated[page + 1], 0xAB);
  EXPECT_EQ(relocated[page + 2], bytes[page + 2]);
  munmap(code, size);
  munmap(relocated, size);
  fs::remove(path);
}

}  // namespace
}  // namespace zembra
