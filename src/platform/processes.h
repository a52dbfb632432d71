// What the app reads about running processes (on Linux: /proc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zembra::processes {

// Every process's parent, by pid. None when the process table cannot be read at all.
std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> parent_table();

// One process's parent; none when the process is gone or cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The path of the process's executable; none when the process is gone or not readable.
std::optional<std::string> executable_path(std::uint32_t pid);

// The process's argument vector; none when it cannot be read. Kernel threads and zombies give an empty one.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

// The parent pid from the text of /proc/PID/stat. The command name (in parentheses) may hold anything,
// parentheses and blanks included, so the fields are read after the last ")".
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);

}  // namespace zembra::processes
