// File helpers: system error texts, whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace zembra::files {

// "<the system's message> (os error N)".
std::string os_error(int errnum);
std::string os_error(const std::error_code& ec);

// Reads a regular file whole; one larger than `max_bytes` is refused rather than read into memory. Anything else
// at the path (a folder, a FIFO, a device) is refused without being read, and opening never waits for a writer.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// What a reader saw of a file, to tell later whether the file was replaced or written since.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& other) const;
};

struct FileRead {
  std::string bytes;
  FileStamp stamp;  // taken before the bytes were read
};

// read_file, with the stamp of the file that was read.
Result<FileRead> read_file_stamped(const std::filesystem::path& path,
                                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Whether `path` still holds exactly what `seen` was read from: the same file, size, modification time and
// bytes. None: whether there is still nothing at all at `path`.
bool unchanged_since(const std::filesystem::path& path, const std::optional<FileRead>& seen);

// Whether there is nothing at all at `path`, not even a broken link.
bool nothing_at(const std::filesystem::path& path);

enum class Privacy { Shared, Private };  // Private files (tokens, keys) are 0600.

// Writes the bytes to a temporary file beside `path`, flushes it to disk and renames it into place, so a reader
// or a crash only ever sees the old or the new content. Writers of one path take turns.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               Privacy privacy = Privacy::Shared);

// Writes the bytes to a temporary file in `folder`, flushes it to disk and gives it the first name of
// `name_for(1)`, `name_for(2)`, ... that no file in the folder has: nothing is ever replaced, and the file
// appears whole. Returns the path written.
Result<std::filesystem::path> write_file_new(const std::filesystem::path& folder, std::string_view bytes,
                                             const std::function<std::string(int)>& name_for);

// Gives `from` the name `to` unless something already has that name. Returns 0, or the system's error number
// (EEXIST when the name is taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for a finished file: moves `from` into `folder` under the first free name.
Result<std::filesystem::path> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                               const std::function<std::string(int)>& name_for);

Result<void> create_dirs(const std::filesystem::path& dir);

// Keeps the bytes of a file that a reader refused beside it, so nothing the user had is lost when the program
// writes its own version over the file. Each refusal gets a name of its own: "<name>.bad", then "<name>.bad.1"
// up to "<name>.bad.4"; once all are taken the last one holds the newest refusal, so a later refusal never
// removes an earlier one. Bytes already kept under one of these names are not kept again. The copy is private
// (0600) and appears whole or not at all. Returns the path of the copy.
Result<std::filesystem::path> keep_refused_copy(const std::filesystem::path& path, std::string_view bytes);

// Moves a refused file that is the app's own to the next of the same names, for a file that is taken away rather
// than written over (and may be too large to read). Returns the new path.
Result<std::filesystem::path> move_refused_aside(const std::filesystem::path& path);

// The lexically normal form without a trailing separator: "/a/b/../c/" is "/a/c".
std::filesystem::path plain_form(const std::filesystem::path& path);

// The canonical form when the path exists, else the canonical form of the part that exists followed by the rest
// in plain form (a folder may be named before it exists).
std::filesystem::path resolved(const std::filesystem::path& path);

// Whether `path` lies in `folder` or below it, compared component by component (both taken as they are).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The resolved form of `path` (symbolic links followed) when it lies inside `folder` (also resolved) or below
// it; none for an empty or relative path, or one that leads out of the folder. Every path that comes from a
// page or the network goes through this before a file is touched.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& path,
                                                   const std::filesystem::path& folder);

// The "file://" URI of an absolute path, as file managers write it: every byte but ASCII letters, digits and
// "-._~!$&'()*+,;=:@/" is percent-encoded (spaces, "#", "%", "?" and every non-ASCII byte among them).
std::string file_uri(const std::filesystem::path& path);

}  // namespace zembra::files
