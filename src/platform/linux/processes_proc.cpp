// The process table from /proc.
#include "platform/processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "platform/pe_version.h"

namespace zembra::processes {

namespace fs = std::filesystem;

namespace {

// A process can end while its files are read (the read then fails with ESRCH); that is an answer, not a crash.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::path proc_dir(const ProcFs& proc, std::uint32_t pid) { return proc.root / std::to_string(pid); }

// A Windows program under Wine or Proton runs inside one of these loaders; its own name is in argv[0].
constexpr std::array<std::string_view, 4> kWineLoaders = {"wine64-preloader", "wine-preloader", "wine64", "wine"};

// The Wine prefix a process runs in: WINEPREFIX, else Proton's prefix under STEAM_COMPAT_DATA_PATH, else Wine's
// default ~/.wine.
std::optional<fs::path> wine_prefix(std::uint32_t pid, const ProcFs& proc) {
  // Each source counts only when it is set and non-empty, so an empty WINEPREFIX falls through to
  // the next one. STEAM_COMPAT_DATA_PATH=/s/compat/99 gives /s/compat/99/pfx, and with neither
  // set, HOME=/home/u gives /home/u/.wine.
  if (auto prefix = environment_variable(pid, "WINEPREFIX", proc); prefix && !prefix->empty()) return fs::path(*prefix);
  if (auto compat = environment_variable(pid, "STEAM_COMPAT_DATA_PATH", proc); compat && !compat->empty()) {
    return fs::path(*compat) / "pfx";
  }
  if (auto home = environment_variable(pid, "HOME", proc); home && !home->empty()) return fs::path(*home) / ".wine";
  return std::nullopt;
}

// Reads pieces of a regular file, at most kReadBudget bytes in all: a game's executable can be gigabytes, and
// a path from another process may name a pipe or a device that must not be opened for reading.
constexpr std::uint64_t kReadBudget = 4 * 1024 * 1024;

std::optional<std::u16string> read_version_description(const std::string& path) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer, O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of spawned programs.
  proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The budget is shared by every piece the PE reader asks for and is charged before the read, so
  // once 3 MiB have been read, a 2 MiB request fails at once.
  std::uint64_t budget = kReadBudget;
  return pe::version_file_description([&](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (into.size() > budget) return false;
    budget -= into.size();
    std::size_t done = 0;
    while (done < into.size()) {
      // A short read carries on from where it stopped and EINTR is retried; a zero result, meaning
      // end of file before the piece is full, fails the piece.
      ssize_t n = ::pread(fd.get(), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
}

bool ends_with_exe_any_case(std::string_view name) {
  return name.size() >= 4 && text::ascii_iequals(name.substr(name.size() - 4), ".exe");
}

std::optional<std::uint32_t> pid_of(const fs::path& entry) {
  auto name = entry.filename().string();
  std::uint32_t pid = 0;
  // Only a name made wholly of decimal digits gives a pid: "1234" gives 1234, while "self", "12a",
  // an empty name or a number too large for 32 bits gives nullopt.
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (err != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// Calls `visit` with the folder of every process in the table; false when the table cannot be read at all.
template <class Visit>
bool for_each_process(const ProcFs& proc, Visit visit) {
  std::error_code ec;
  // Only a failure to open the table returns false; an error partway through stops the walk but
  // still returns true for the entries already visited.
  fs::directory_iterator it(proc.root, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto pid = pid_of(it->path())) visit(*pid, it->path());
  }
  return true;
}

}  // namespace

Result<proc::ExitStatus> run_contained(proc::SpawnRequest request, std::chrono::milliseconds limit) {
  request.keeper = true;
  proc::Child keeper = TRY(proc::spawn(request));
  // end_kept runs on every path after spawn succeeds, before the status is examined; an empty
  // status is reported as "timed out".
  auto status = proc::wait_kept_program(keeper, limit);
  proc::end_kept(keeper);
  if (!status) return fail("timed out");
  return *status;
}

std::optional<std::uint32_t> parse_stat_parent(std::string_view stat) {
  // The last ')' is used because the name between the parentheses may itself hold ')' or spaces:
  // in "42 (a) b) S 7 42" rest becomes " S 7 42", the state "S" is skipped, and "7" is parsed as
  // the parent.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S PPID ...": the state, then the parent.
  auto skip_blanks = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_blanks();
  auto state_end = rest.find(' ');
  if (rest.empty() || state_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state_end);
  skip_blanks();
  auto end = rest.find(' ');
  return text::parse_u32(rest.substr(0, end));
}

std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> parent_table() {
  std::unordered_map<std::uint32_t, std::uint32_t> table;
  // Reads the default ProcFs, not a given one; a process whose stat cannot be read or parsed is
  // left out of the map from pid to parent.
  bool listed = for_each_process({}, [&](std::uint32_t pid, const fs::path& dir) {
    auto stat = read_small_file(dir / "stat");
    if (!stat) return;  // ended meanwhile
    if (auto parent = parse_stat_parent(*stat)) table.emplace(pid, *parent);
  });
  if (!listed) return std::nullopt;
  return table;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid, const ProcFs& proc) {
  auto stat = read_small_file(proc_dir(proc, pid) / "stat");
  if (!stat) return std::nullopt;
  return parse_stat_parent(*stat);
}

std::optional<std::string> executable_path(std::uint32_t pid, const ProcFs& proc) {
  std::error_code ec;
  auto target = fs::read_symlink(proc_dir(proc, pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string path = target.string();
  // A binary replaced while it runs (a game updated in place) still names its path.
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to the link target in that case, so "/g/bin/game (deleted)"
  // becomes "/g/bin/game".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<std::vector<std::string>> command_line(std::uint32_t pid, const ProcFs& proc) {
  auto raw = read_small_file(proc_dir(proc, pid) / "cmdline");
  if (!raw) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *raw;
  // Arguments are separated by NULs: "a\0b\0" gives {"a", "b"} with no empty entry at the end,
  // since the loop stops once rest is empty. An empty cmdline gives an empty list, not nullopt.
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<std::vector<std::string>> executable_names(const ProcFs& proc) {
  std::vector<std::string> names;
  // Each process gives at most one name, and duplicates are kept. The name is the file name of
  // argv[0], or else the kernel's short name from comm, used when cmdline is empty or argv[0] ends
  // in a separator.
  bool listed = for_each_process(proc, [&](std::uint32_t, const fs::path& dir) {
    auto cmdline = read_small_file(dir / "cmdline");
    if (cmdline && !cmdline->empty()) {
      std::string_view argv0(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
      if (auto name = path_file_name(argv0); !name.empty()) {
        names.emplace_back(name);
        return;
      }
    }
    auto comm = read_small_file(dir / "comm");
    if (!comm) return;  // ended meanwhile
    if (comm->ends_with('\n')) comm->pop_back();
    if (!comm->empty()) names.push_back(std::move(*comm));
  });
  if (!listed) return std::nullopt;
  return names;
}

std::optional<std::string> environment_variable(std::uint32_t pid, std::string_view name, const ProcFs& proc) {
  auto raw = read_small_file(proc_dir(proc, pid) / "environ");
  if (!raw) return std::nullopt;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    // Checking for '=' right after the name keeps "HOME" from matching "HOMEDIR=x"; "HOME="
    // matches and gives an empty string, and the first match wins.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

std::optional<char> process_state(std::uint32_t pid, const ProcFs& proc) {
  auto stat = read_small_file(proc_dir(proc, pid) / "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  // The state letter sits two characters past the last ')': in "42 (a b) S 1" the ')' is at 7 and
  // 'S' is at 9. The bound check refuses a line that ends too early.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

std::optional<std::string> image_path(std::uint32_t pid, const ProcFs& proc) {
  auto exe = executable_path(pid, proc);
  if (!exe) return std::nullopt;
  auto is_loader = [](std::string_view path) {
    return std::find(kWineLoaders.begin(), kWineLoaders.end(), path_file_name(path)) != kWineLoaders.end();
  };
  // Only when the binary is a Wine loader is argv[0] taken as the program; an argv[0] that is
  // empty or is itself a loader name gives nullopt.
  if (!is_loader(*exe)) return exe;
  auto args = command_line(pid, proc);
  if (!args || args->empty() || args->front().empty() || is_loader(args->front())) return std::nullopt;
  const std::string& program = args->front();
  // With exe /usr/bin/wine64-preloader, argv[0] "C:\Games\x.exe" and WINEPREFIX=/p, whose
  // dosdevices/c: links to ../drive_c, the result is /p/drive_c/Games/x.exe.
  if (auto prefix = wine_prefix(pid, proc)) {
    if (auto mapped = linux_path_of_windows_path(program, *prefix)) return mapped;
  }
  // A drive the prefix does not map still names the program; its tables and name need no Linux path.
  return program;
}

std::optional<std::string> linux_path_of_windows_path(std::string_view windows_path, const fs::path& wine_prefix) {
  // Only a drive-letter path such as "C:\x" or "c:/x" is mapped; UNC paths, relative paths and a
  // bare "C:" give nullopt.
  if (windows_path.size() < 3 || windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/')) {
    return std::nullopt;
  }
  char letter = windows_path[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;

  fs::path dosdevices = wine_prefix / "dosdevices";
  std::error_code ec;
  fs::path drive = fs::read_symlink(dosdevices / (std::string(1, letter) + ":"), ec);
  // A missing drive link fails the mapping, except for z:, which falls back to "/"; a relative
  // link target is resolved against dosdevices itself.
  if (ec) {
    if (letter != 'z') return std::nullopt;
    drive = "/";
  } else if (drive.is_relative()) {
    drive = dosdevices / drive;
  }
  fs::path out = drive;
  std::string_view rest = windows_path.substr(3);
  // Both separator kinds split the rest, and the empty parts left by doubled separators are
  // skipped; lexically_normal then folds ".." and "." without touching the disk.
  while (!rest.empty()) {
    auto cut = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out.lexically_normal().string();
}

std::string_view path_file_name(std::string_view path) {
  // "C:\a\b.exe" and "/a/b.exe" both give "b.exe"; a path with no separator comes back whole, and
  // one ending in a separator gives "".
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string file_description(std::string_view path) {
  std::string_view name = path_file_name(path);
  // The version resource is tried only for .exe names, and a description that is empty or holds a
  // control character is refused. Otherwise the name without ".exe" is used, so "/g/Game.exe" with
  // no usable resource gives "Game".
  if (ends_with_exe_any_case(name)) {
    if (auto raw = read_version_description(std::string(path))) {
      std::string description = text::trim(text::utf16_to_utf8(*raw));
      auto chars = text::to_utf32(description);
      bool has_control = std::any_of(chars.begin(), chars.end(), text::is_control);
      if (!description.empty() && !has_control) return description;
    }
  }
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace zembra::processes
