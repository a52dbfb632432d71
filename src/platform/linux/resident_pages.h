// Giving back the memory of code that is no longer run. The web engine's libraries stay mapped once loaded (they
// cannot be unloaded), and the pages a window touched stay resident after the window is gone. Those that hold
// nothing but the file's own bytes can be dropped: the kernel reads them back from the page cache if they are
// ever touched again, as it does after reclaiming them itself.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zembra {

struct MappedRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string path;      // empty for anonymous memory; "[heap]" and the like as the kernel names them
  bool writable = false;
  bool shared = false;
  long rss_kib = 0;
  long anonymous_kib = 0;  // pages copied on write: they no longer match the file
};

// The mappings of /proc/<pid>/smaps text.
std::vector<MappedRange> parse_smaps(std::string_view smaps);

// The ranges whose resident pages can go without losing anything: read-only mappings of files other than
// `kept`, with no page copied on write. Device and shared-memory mappings are never among them.
std::vector<MappedRange> droppable_ranges(const std::vector<MappedRange>& ranges, const std::set<std::string>& kept);

// The files this process maps now.
std::set<std::string> mapped_files();

// Drops the resident pages of this process's droppable ranges (see above) that map regular files; returns how
// many KiB were resident in them.
long drop_file_pages(const std::set<std::string>& kept);

}  // namespace zembra
