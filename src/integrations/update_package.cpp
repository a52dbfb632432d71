#include "integrations/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/spawn.h"
#include "platform/processes.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".tmp";
constexpr std::string_view kNewCurrent = "current.new";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// A version names a folder: digits and dots only (the manifest's versions are such numbers).
bool usable_version_name(std::string_view version) {
  if (version.empty() || version.size() > 64 || version.front() == '.' || version.back() == '.') return false;
  for (char c : version) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return version.find("..") == std::string_view::npos;
}

// The entry's path inside the version folder, one element per name; "" and "." elements dropped. Absolute
// names and ".." are refused.
Result<std::vector<std::string>> entry_parts(std::string_view name) {
  if (name.starts_with('/')) return fail(fmt::format("the package's entry \"{}\" is an absolute path", name));
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t end = name.find('/');
    std::string_view part = name.substr(0, end);
    if (part == "..") return fail(fmt::format("the package's entry \"{}\" leads outside its folder", name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// Whether a link at `parts` with this target stays inside the folder, judged on the names alone.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> where;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) where.push_back(parts[i]);
  while (!target.empty()) {
    std::size_t end = target.find('/');
    std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.push_back(part);
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

// Opens (making it when missing) each folder above the entry, without following a link on the way.
Result<proc::UniqueFd> open_parent(int root, const std::vector<std::string>& parts, std::string_view name) {
  proc::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(files::os_error(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    int fd = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) return fail(files::os_error(errno));
      fd = ::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      return fail(fmt::format("the package's entry \"{}\" passes through a link or a file", name));
    }
    if (fd < 0) return fail(files::os_error(errno));
    dir.reset(fd);
  }
  return dir;
}

Result<void> write_file(archive* a, archive_entry* entry, int dir, const std::string& leaf, std::string_view name) {
  mode_t mode = archive_entry_perm(entry) & 0755;
  proc::UniqueFd file(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file && errno == EEXIST) return fail(fmt::format("the package holds \"{}\" twice", name));
  if (!file) return fail(files::os_error(errno));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(fmt::format("the package is damaged: {}", archive_text(a)));
    const char* bytes = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t written = ::pwrite(file.get(), bytes, size, offset);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(files::os_error(errno));
      bytes += written;
      offset += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  // A sparse file's last hole has no block; the length is the entry's.
  if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
    return fail(files::os_error(errno));
  }
  if (::fchmod(file.get(), mode) != 0) return fail(files::os_error(errno));
  return {};
}

Result<void> make_folder(int dir, const std::string& leaf, std::string_view name) {
  if (::mkdirat(dir, leaf.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return fail(files::os_error(errno));
  struct stat st{};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("the package holds \"{}\" twice", name));
  }
  return {};
}

Result<void> make_link(archive_entry* entry, int dir, const std::vector<std::string>& parts, std::string_view name) {
  const char* target = archive_entry_symlink(entry);
  if (!target || !link_stays_inside(parts, target)) {
    return fail(fmt::format("the package's link \"{}\" points outside its folder", name));
  }
  if (::symlinkat(target, dir, parts.back().c_str()) == 0) return {};
  if (errno == EEXIST) return fail(fmt::format("the package holds \"{}\" twice", name));
  return fail(files::os_error(errno));
}

Result<void> unpack_entry(archive* a, archive_entry* entry, int root, std::vector<fs::path>& links) {
  const char* raw_name = archive_entry_pathname(entry);
  if (!raw_name) return fail("the package holds an entry without a name");
  std::string_view name = raw_name;
  auto parts = TRY(entry_parts(name));
  auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry)) return fail(fmt::format("the package's entry \"{}\" is a hard link", name));
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return fail(fmt::format("the package's entry \"{}\" is a device or another special file", name));
  }
  if (parts.empty()) {
    if (type == AE_IFDIR) return {};  // the folder itself ("./")
    return fail(fmt::format("the package's entry \"{}\" has no name", name));
  }
  auto dir = TRY(open_parent(root, parts, name));
  if (type == AE_IFDIR) return make_folder(dir.get(), parts.back(), name);
  if (type == AE_IFREG) return write_file(a, entry, dir.get(), parts.back(), name);
  TRY_VOID(make_link(entry, dir.get(), parts, name));
  fs::path link;
  for (const auto& part : parts) link /= part;
  links.push_back(std::move(link));
  return {};
}

// The names of a link's target were checked alone; with other links on its way its real target may still lie
// elsewhere ("a" -> "." makes "a/.." the parent), so every link is resolved once everything is in place.
Result<void> check_links_resolve_inside(const fs::path& folder, const std::vector<fs::path>& links) {
  std::error_code ec;
  fs::path inside = fs::canonical(folder, ec);
  if (ec) return fail(files::os_error(ec));
  for (const auto& link : links) {
    fs::path resolved = fs::weakly_canonical(folder / link, ec);
    if (ec || !files::path_within(resolved, inside)) {
      return fail(fmt::format("the package's link \"{}\" points outside its folder", link.string()));
    }
  }
  return {};
}

Result<void> check_program(int root) {
  struct stat st{};
  std::string program(kInstalledProgram);
  if (::fstatat(root, program.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail(fmt::format("the package holds no program {}", kInstalledProgram));
  }
  return {};
}

// The package is read piece by piece at its own offset, so whoever else holds the file is not disturbed and
// nothing of it is held in memory beyond one piece.
struct PackageReader {
  int fd = -1;
  off_t offset = 0;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

la_ssize_t read_package(archive* a, void* data, const void** block) {
  auto* reader = static_cast<PackageReader*>(data);
  for (;;) {
    ssize_t got = ::pread(reader->fd, reader->buffer.data(), reader->buffer.size(), reader->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      archive_set_error(a, errno, "%s", files::os_error(errno).c_str());
      return -1;
    }
    reader->offset += got;
    *block = reader->buffer.data();
    return got;
  }
}

Result<void> unpack_package(int package, const fs::path& folder) {
  proc::UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(files::os_error(errno));
  ArchivePtr a(archive_read_new());
  if (!a) return fail("the archive reader could not start");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  PackageReader reader{package};
  if (archive_read_open(a.get(), &reader, nullptr, read_package, nullptr) != ARCHIVE_OK) {
    return fail(fmt::format("the package is not a .tar.gz archive: {}", archive_text(a.get())));
  }
  std::vector<fs::path> links;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(fmt::format("the package is not a .tar.gz archive: {}", archive_text(a.get())));
    TRY_VOID(unpack_entry(a.get(), entry, root.get(), links));
  }
  TRY_VOID(check_links_resolve_inside(folder, links));
  TRY_VOID(check_program(root.get()));
  // On disk before `current` can point here: after a power cut the new version is whole or not chosen.
  if (::syncfs(root.get()) != 0) return fail(files::os_error(errno));
  return {};
}

std::string how_it_ended(const proc::ExitStatus& status) {
  if (!status.exited) {
    const char* name = ::sigabbrev_np(status.code);
    return name ? fmt::format("it crashed (SIG{})", name) : fmt::format("it crashed (signal {})", status.code);
  }
  return fmt::format("it ended with status {}", status.code);
}

// A signed package can still hold a program that cannot start on this computer (a library it needs is missing,
// it crashes at once); choosing it would leave the user with no working app and no way back. Whatever the check
// starts ends with it, at the limit or once the program has ended, also what left for a session of its own: it
// must not run on beside the app, or after it.
Result<void> check_new_program(const fs::path& folder, std::chrono::seconds limit) {
  fs::path program = folder / std::string(kInstalledProgram);
  proc::SpawnRequest request{program, {std::string(kProgramCheckArg)}};
  request.working_dir = folder;
  auto ran = processes::run_contained(std::move(request), limit);
  std::string why;
  if (!ran && ran.error() == "timed out") {
    why = fmt::format("it did not finish within {} s", limit.count());
  } else if (!ran) {
    why = "it could not be started: " + ran.error();
  } else if (!ran->success()) {
    why = how_it_ended(*ran);
  } else {
    return {};
  }
  return fail(fmt::format("the new version did not start on this computer ({}), so this version stays installed", why));
}

// `current` is swapped by a rename, which only a link (or nothing) can take part in.
Result<void> check_current(const fs::path& root) {
  std::error_code ec;
  auto status = fs::symlink_status(root / "current", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(files::os_error(ec));
  if (fs::exists(status) && !fs::is_symlink(status)) {
    return fail(fmt::format("{} is not a link to a version", (root / "current").string()));
  }
  return {};
}

Result<void> switch_current(const fs::path& root, const std::string& version) {
  proc::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(files::os_error(errno));
  std::string target = "versions/" + version;
  std::string next(kNewCurrent);
  ::unlinkat(dir.get(), next.c_str(), 0);
  if (::symlinkat(target.c_str(), dir.get(), next.c_str()) != 0) return fail(files::os_error(errno));
  if (::renameat(dir.get(), next.c_str(), dir.get(), "current") != 0) {
    int error = errno;
    ::unlinkat(dir.get(), next.c_str(), 0);
    return fail(files::os_error(error));
  }
  ::fsync(dir.get());
  return {};
}

}  // namespace

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("the running program could not be found: {}", files::os_error(ec)));
  return exe;
}

Result<fs::path> find_install_root(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  fs::path versions = bin.parent_path().parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" || !versions.has_parent_path()) {
    return fail(fmt::format("this copy of Zembra! cannot update itself; install the new version the way this one "
                            "was installed (it runs from {}, not from <folder>/versions/<version>/bin/zembra)",
                            executable.string()));
  }
  return versions.parent_path();
}

Result<void> check_install_root_writable(const fs::path& root) {
  bool writable = ::access(root.c_str(), W_OK | X_OK) == 0;
  std::error_code ec;
  if (writable && fs::is_directory(root / "versions", ec)) writable = ::access((root / "versions").c_str(), W_OK | X_OK) == 0;
  if (writable) return {};
  return fail(fmt::format("Zembra! may not change its own folder {}, so it cannot update itself; install the new "
                          "version the way this one was installed",
                          root.string()));
}

Result<proc::UniqueFd> create_package_file(const fs::path& root) {
  proc::UniqueFd file(::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a hidden name, taken away at once.
    std::string name = (root / ".zembra-download-XXXXXX").string();
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (file) ::unlink(name.c_str());
  }
  if (!file) {
    return fail(fmt::format("the update could not be saved in {}: {}", root.string(), files::os_error(errno)));
  }
  return file;
}

Result<void> install_package(const fs::path& root, std::string_view version, int package,
                             std::chrono::seconds check_limit) {
  if (!usable_version_name(version)) return fail(fmt::format("\"{}\" cannot name a version folder", version));
  TRY_VOID(check_current(root));
  fs::path versions = root / "versions";
  TRY_VOID(files::create_dirs(versions));
  fs::path staging = versions / (std::string(version) + std::string(kStagingSuffix));
  fs::path folder = versions / std::string(version);
  std::error_code ec;
  if (fs::equivalent(root / "current", folder, ec)) {
    return fail(fmt::format("version {} is the one installed", version));
  }
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec) {
    return fail(fmt::format("{} could not be made: {}", staging.string(), files::os_error(ec)));
  }
  if (auto unpacked = unpack_package(package, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return unpacked;
  }
  // A folder of this version that a failed install left (the rename of `current` failed) is not in use.
  fs::remove_all(folder, ec);
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    int error = errno;
    fs::remove_all(staging, ec);
    return fail(files::os_error(error));
  }
  auto checked = check_new_program(folder, check_limit);
  if (checked) checked = switch_current(root, std::string(version));
  if (!checked) fs::remove_all(folder, ec);
  return checked;
}

void remove_old_versions(const fs::path& root, const fs::path& keep) {
  std::error_code ec;
  fs::remove(root / std::string(kNewCurrent), ec);
  fs::path current = fs::canonical(root / "current", ec);
  if (ec) return;  // without a current version nothing is known to be unused
  fs::path kept = fs::weakly_canonical(keep, ec);
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path path = it->path();
    std::error_code each;
    fs::path resolved = fs::weakly_canonical(path, each);
    if (!each && (resolved == current || resolved == kept)) continue;
    fs::remove_all(path, each);
  }
}

Result<void> restart_into(const fs::path& program) {
  auto cmdline = files::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (cmdline) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The new version opens what it needs itself; nothing of this one's (a library's socket or pipe opened without
  // close-on-exec) is handed on. Should the exec fail, the descriptors stay open here.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return fail(fmt::format("{} could not be started: {}", program.string(), files::os_error(errno)));
}

}  // namespace zembra
