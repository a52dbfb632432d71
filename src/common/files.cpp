/*
 * Reads and writes whole files with POSIX calls, reporting failures as os_error texts. A read
 * accepts only a regular file, checked before and after opening, and records a FileStamp that
 * unchanged_since later compares along with the bytes. Writes go to a flushed temporary file that
 * is then renamed: write_file_atomic replaces the path, while write_file_new and move_to_new_name
 * take the first free name through rename_no_replace. Refused files go to ".bad" names under one
 * lock, and confined_path resolves a path before checking it against a folder.
 */
#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"

namespace zembra::files {

namespace fs = std::filesystem;

std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string os_error(const std::error_code& ec) {
  // Only system and generic codes hold an errno value, so they get the errno text; other
  // categories have only their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

namespace {

FileStamp stamp_of(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

Result<void> must_be_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  return fail("it is not a regular file");
}

Result<void> read_all(int fd, std::string& out, std::size_t max_bytes) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return {};
    // Compared against the room left, so nothing overflows: with max_bytes 10 and 8 bytes read, a
    // read of 3 fails, while one of 2 reaches exactly 10 and is accepted.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return fail(fmt::format("the file is larger than {} bytes", max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// A file renamed into place (new inode) or rewritten (new size or time) compares unequal.
bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

Result<FileRead> read_file_stamped(const fs::path& path, std::size_t max_bytes) {
  // Looking before opening means a FIFO or a device is never opened; the look at the open file catches one
  // swapped in between, and the open cannot wait for a FIFO's writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  TRY_VOID(must_be_regular(st));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  FileRead file;
  // The stamp comes from the open descriptor, so it describes the file whose bytes are read even
  // if the path is replaced meanwhile.
  Result<void> read = ::fstat(fd, &st) == 0 ? must_be_regular(st) : fail(os_error(errno));
  if (read) {
    file.stamp = stamp_of(st);
    read = read_all(fd, file.bytes, max_bytes);
  }
  ::close(fd);
  if (!read) return fail(read.error());
  return file;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  return TRY(read_file_stamped(path, max_bytes)).bytes;
}

bool nothing_at(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a broken link counts as something; any error but ENOENT counts
  // as something too.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool unchanged_since(const fs::path& path, const std::optional<FileRead>& seen) {
  if (!seen) return nothing_at(path);
  // A failed reread counts as changed; comparing the bytes as well catches a same-size rewrite
  // within one timestamp tick.
  auto now = read_file_stamped(path);
  return now && now->stamp == seen->stamp && now->bytes == seen->bytes;
}

namespace {

// One mutex per absolute, lexically normal path, never removed, so the returned reference stays
// valid after the registry lock ends; "/a/./b" and "/a/b" share one.
std::mutex& writer_lock_for(const fs::path& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_lock);
  auto& slot = registry[fs::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    // A write of zero bytes is taken as EIO so the loop cannot spin.
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates `path` (which must not exist yet), writes the bytes and flushes them to disk.
Result<void> write_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error(errno));
  auto written = write_all(fd, bytes);
  // The data is on disk before a rename can show the file under its final name.
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  return written;
}

// Makes a rename or link in the folder of `path` durable.
void sync_folder_of(const fs::path& path) {
  // Failures here are ignored: the file itself is already written and flushed.
  int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// Tries the one-call rename first and, on file systems without it, a hard link; on file systems without links
// (FAT, exFAT) a test and a rename, which leaves a short window open to another writer.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE tests and renames in one step; EINVAL or ENOSYS means it is unsupported, and
  // any other error, EEXIST included, is returned as it is.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST on a taken name too; a failed unlink afterwards leaves the file under
  // both names.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  struct stat existing;
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<fs::path> move_to_new_name(const fs::path& from, const fs::path& folder,
                                  const std::function<std::string(int)>& name_for) {
  // Only EEXIST moves on to the next number; any other error ends the search, and with names 1 to
  // 9999 all taken the result is EEXIST's text.
  for (int n = 1; n < 10000; ++n) {
    fs::path target = folder / name_for(n);
    int err = rename_no_replace(from, target);
    if (err == 0) {
      sync_folder_of(target);
      return target;
    }
    if (err != EEXIST) return fail(os_error(err));
  }
  return fail(os_error(EEXIST));
}

Result<fs::path> write_file_new(const fs::path& folder, std::string_view bytes,
                                const std::function<std::string(int)>& name_for) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = folder / fmt::format(".new-{}-{}.tmp", ::getpid(), counter++);
  auto written = write_synced(tmp, bytes, 0644);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  auto placed = move_to_new_name(tmp, folder, name_for);
  // The temporary file is removed on failure, so a failed call leaves nothing new in the folder.
  if (!placed) ::unlink(tmp.c_str());
  return placed;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, Privacy privacy) {
  static std::atomic<unsigned> counter{0};
  // The lock spans write and rename, so of two writers in this process the later to take it leaves
  // its bytes.
  std::lock_guard guard(writer_lock_for(path));
  fs::path tmp = path;
  // Beside the target, on the same file system, so the rename is atomic: "app.json" in process
  // 1234 first gets ".app.json.1234-0.tmp".
  tmp.replace_filename(fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter++));
  auto written = write_synced(tmp, bytes, privacy == Privacy::Private ? 0600 : 0644);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_folder_of(path);
  return {};
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

namespace {

constexpr int kRefusalNames = 5;
std::mutex refusal_lock;  // two refusals of one file must not pick the same free name

// "<name>.bad", then "<name>.bad.1" up to "<name>.bad.4".
fs::path refusal_name(const fs::path& path, int i) {
  fs::path name = path;
  name += i == 0 ? std::string(".bad") : fmt::format(".bad.{}", i);
  return name;
}

// The first refusal name with nothing at it; with every name taken, the last one.
fs::path next_refusal_name(const fs::path& path) {
  for (int i = 0; i < kRefusalNames; ++i) {
    if (nothing_at(refusal_name(path, i))) return refusal_name(path, i);
  }
  return refusal_name(path, kRefusalNames - 1);
}

}  // namespace

Result<fs::path> keep_refused_copy(const fs::path& path, std::string_view bytes) {
  std::lock_guard guard(refusal_lock);
  for (int i = 0; i < kRefusalNames; ++i) {
    fs::path name = refusal_name(path, i);
    // Read with a limit of the new bytes' size, so a larger, missing or unreadable kept file
    // counts as different.
    if (auto kept = read_file(name, bytes.size()); kept && *kept == bytes) return name;
  }
  // With every name taken the newest refusal replaces the last one; the earlier ones stay.
  fs::path copy = next_refusal_name(path);
  TRY_VOID(write_file_atomic(copy, bytes, Privacy::Private));
  return copy;
}

Result<fs::path> move_refused_aside(const fs::path& path) {
  std::lock_guard guard(refusal_lock);
  fs::path aside = next_refusal_name(path);
  // A plain rename, so with all five names taken it replaces the last one.
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(os_error(errno));
  return aside;
}

fs::path plain_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  // The part that does not exist holds no link, so its ".." can be taken away as written.
  fs::path weak = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return plain_form(ec ? fs::absolute(path) : weak);
}

bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Later components of `path` are free, so "/a/b/c" lies in "/a/b" but "/a/bc" does not, "bc"
  // differing from "b".
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<fs::path> confined_path(const fs::path& path, const fs::path& folder) {
  if (path.empty() || !path.is_absolute() || folder.empty()) return std::nullopt;
  // Both sides are resolved, so ".." or a link leading out of the folder is caught; the caller
  // gets the resolved path.
  fs::path real = resolved(path);
  if (!path_within(real, resolved(folder))) return std::nullopt;
  return real;
}

std::string file_uri(const fs::path& path) { return "file://" + text::percent_encode(path.native(), "!$&'()*+,;=:@/"); }

}  // namespace zembra::files
