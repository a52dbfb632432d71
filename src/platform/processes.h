// What the app reads about running processes (on Linux: /proc), and a run that ends whatever its program started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/spawn.h"

namespace zembra::processes {

// Where the process table is read: /proc, or a folder laid out like it (tests give one with `exe` links and
// `cmdline`, `environ`, `stat` and `comm` files).
struct ProcFs {
  std::filesystem::path root = "/proc";
};

// Every process's parent, by pid. None when the process table cannot be read at all.
std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> parent_table();

// Runs a program below a keeper (see proc::SpawnRequest::keeper) until it ends, or for at most `limit`, then ends
// everything it started, also what moved to a session or group of its own or outlived its parent. Fails with
// "timed out" at the limit, or with the reason the program could not start.
Result<proc::ExitStatus> run_contained(proc::SpawnRequest request, std::chrono::milliseconds limit);

// One process's parent; none when the process is gone or cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid, const ProcFs& proc = {});

// The path of the process's executable; none when the process is gone or not readable.
std::optional<std::string> executable_path(std::uint32_t pid, const ProcFs& proc = {});

// The process's argument vector; none when it cannot be read. Kernel threads and zombies give an empty one.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid, const ProcFs& proc = {});

// One variable of the environment the process started with; none when it is unset or cannot be read.
std::optional<std::string> environment_variable(std::uint32_t pid, std::string_view name, const ProcFs& proc = {});

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...); none when the process is gone.
std::optional<char> process_state(std::uint32_t pid, const ProcFs& proc = {});

// The image the process runs: its executable, or for a Windows program under Wine or Proton (whose executable
// is the Wine loader) the program's own path, which Wine puts in argv[0], mapped to the Linux path behind its
// drive letter. Never the loader's path: a loader without a usable argv[0] gives none, as does a process that
// is gone or not ours to read.
std::optional<std::string> image_path(std::uint32_t pid, const ProcFs& proc = {});

// A Windows path ("C:\Games\Foo.exe") as a Linux path through the Wine prefix's drive links
// (<prefix>/dosdevices/c:); "Z:" is the file system root when the prefix has no link for it. None for a path
// without a drive letter or a drive the prefix does not map.
std::optional<std::string> linux_path_of_windows_path(std::string_view windows_path,
                                                      const std::filesystem::path& wine_prefix);

// The last component of a path, split at "/" and "\" (the whole text when it has neither).
std::string_view path_file_name(std::string_view path);

// The display name of an executable: for a Windows program (a name ending in ".exe" in any case) the
// FileDescription of its version resource, trimmed, unless that is missing, empty or holds a control
// character; otherwise the file name without a final ".exe" or ".EXE" (possibly empty). Only a regular file is
// opened, and only a few of its pieces are read.
std::string file_description(std::string_view path);

// The name of every running process's program: the last part of its argv[0] (after "/" or "\"; Wine and
// Proton show the Windows program there), else the kernel's command name. None when the table cannot be read.
std::optional<std::vector<std::string>> executable_names(const ProcFs& proc = {});

// The parent pid from the text of /proc/PID/stat. The command name (in parentheses) may hold anything,
// parentheses and blanks included, so the fields are read after the last ")".
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);

}  // namespace zembra::processes
