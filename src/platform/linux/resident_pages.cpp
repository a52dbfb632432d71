/*
 * Parses the kernel's per-mapping text for the current process and gives back the resident pages
 * of read-only file mappings. parse_smaps turns each range header line into a MappedRange and
 * fills in its Rss and Anonymous sizes from the field lines that follow it. droppable_ranges
 * filters those ranges. drop_file_pages runs both on /proc/self/smaps, keeps only paths that stat
 * as regular files, and calls madvise with MADV_DONTNEED on each range that is left. mapped_files
 * reads /proc/self/maps, which has no field lines, only for its paths.
 */
#include "platform/linux/resident_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <charconv>
#include <map>

#include "common/files.h"

namespace zembra {
namespace {

bool starts_range(std::string_view line) {
  // "7f12a0000000-7f12a0021000 r--p 00000000 08:01 1234   /usr/lib/x.so"; field lines start with a name and ':'.
  auto dash = line.find('-');
  auto space = line.find(' ');
  return dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
         line.substr(0, space).find(':') == std::string_view::npos;
}

std::uintptr_t hex(std::string_view text) {
  std::uintptr_t value = 0;
  // The result of from_chars is not checked, so text that is not hex gives 0.
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

MappedRange parse_range_line(std::string_view line) {
  MappedRange range;
  auto dash = line.find('-');
  auto space = line.find(' ');
  // For "7f12a0000000-7f12a0021000 r--p ..." start is 0x7f12a0000000 and end is 0x7f12a0021000;
  // the perms "r--p" leave both writable and shared false.
  range.start = hex(line.substr(0, dash));
  range.end = hex(line.substr(dash + 1, space - dash - 1));
  std::string_view perms = line.substr(space + 1, 4);
  range.writable = perms.size() == 4 && perms[1] == 'w';
  range.shared = perms.size() == 4 && perms[3] == 's';
  // Five fields (range, perms, offset, device, inode), then the name, which may hold spaces.
  std::size_t at = 0;
  // Each pass skips the blanks and then one field, so `at` ends just past the inode; a line with
  // no sixth field, as for anonymous memory, leaves path empty.
  for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
    at = line.find_first_not_of(' ', at);
    at = at == std::string_view::npos ? at : line.find(' ', at);
  }
  if (at != std::string_view::npos) {
    at = line.find_first_not_of(' ', at);
    if (at != std::string_view::npos) range.path = std::string(line.substr(at));
  }
  return range;
}

long field_kib(std::string_view line) {
  auto colon = line.find(':');
  // "Rss:   1024 kB" gives 1024; a line with no digit after the colon, or no colon at all, gives
  // 0.
  auto digits = line.find_first_of("0123456789", colon);
  long value = 0;
  if (digits != std::string_view::npos) std::from_chars(line.data() + digits, line.data() + line.size(), value);
  return value;
}

bool is_file_path(const std::string& path) {
  // Leaves out device nodes, System V shared memory, memfd mappings, files deleted since they were
  // mapped, and bracketed names such as "[heap]", which do not start with '/'.
  return path.starts_with('/') && !path.starts_with("/dev/") && !path.starts_with("/SYSV") &&
         !path.starts_with("/memfd:") && !path.ends_with(" (deleted)");
}

// A failed read gives "", which parses to no ranges.
std::string read_whole(const char* path) { return files::read_file(path).value_or(""); }

}  // namespace

std::vector<MappedRange> parse_smaps(std::string_view smaps) {
  std::vector<MappedRange> ranges;
  while (!smaps.empty()) {
    auto eol = smaps.find('\n');
    std::string_view line = smaps.substr(0, eol);
    smaps = eol == std::string_view::npos ? std::string_view{} : smaps.substr(eol + 1);
    if (starts_range(line)) {
      ranges.push_back(parse_range_line(line));
    } else if (!ranges.empty() && line.starts_with("Rss:")) {
      ranges.back().rss_kib = field_kib(line);
    } else if (!ranges.empty() && line.starts_with("Anonymous:")) {
      ranges.back().anonymous_kib = field_kib(line);
    }
  }
  return ranges;
}

std::vector<MappedRange> droppable_ranges(const std::vector<MappedRange>& ranges, const std::set<std::string>& kept) {
  std::vector<MappedRange> droppable;
  for (const auto& range : ranges) {
    // A range is skipped if it is writable, if any page was copied on write, or if nothing of it
    // is resident.
    if (range.writable || range.anonymous_kib != 0 || range.rss_kib == 0) continue;
    if (!is_file_path(range.path) || kept.contains(range.path)) continue;
    droppable.push_back(range);
  }
  return droppable;
}

std::set<std::string> mapped_files() {
  std::set<std::string> files;
  // Only the paths are used, since maps has no Rss lines; every name starting with '/' counts
  // here, deleted files included.
  for (const auto& range : parse_smaps(read_whole("/proc/self/maps"))) {
    if (range.path.starts_with('/')) files.insert(range.path);
  }
  return files;
}

long drop_file_pages(const std::set<std::string>& kept) {
  std::map<std::string, bool> regular;  // stat once per file
  long dropped_kib = 0;
  for (const auto& range : droppable_ranges(parse_smaps(read_whole("/proc/self/smaps")), kept)) {
    auto [it, fresh] = regular.try_emplace(range.path, false);
    if (fresh) {
      struct stat st {};
      // Each path is checked once, and its answer holds for all of its ranges; a path that no
      // longer names a regular file is passed over.
      it->second = stat(range.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!it->second) continue;
    // Nothing in these pages differs from the file, so dropping them loses nothing: a later touch reads the
    // file's bytes back, as after the kernel's own reclaim.
    if (madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED) == 0) {
      // The count is the Rss read before the call, not a measure of what the kernel freed.
      dropped_kib += range.rss_kib;
    }
  }
  return dropped_kib;
}

}  // namespace zembra
