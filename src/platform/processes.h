// What the app reads about running processes (on Linux: /proc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zembra::processes {

// Every process's parent, by pid. None when the process table cannot be read at all.
std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> parent_table();

// The path of the process's executable; none when the process is gone or not readable.
std::optional<std::string> executable_path(std::uint32_t pid);

// The process's argument vector; none when it cannot be read. Kernel threads and zombies give an empty one.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

// The name of every running process's program: the last part of its argv[0] (after "/" or "\\"; Wine and
// Proton show the Windows program there), else the kernel's command name. None when `proc_root` cannot be read.
std::optional<std::vector<std::string>> executable_names(const std::filesystem::path& proc_root = "/proc");
// The last part of a program path, after "/" or "\\".
std::string_view program_name(std::string_view argv0);

// The parent pid from the text of /proc/PID/stat. The command name (in parentheses) may hold anything,
// parentheses and blanks included, so the fields are read after the last ")".
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);

}  // namespace zembra::processes
