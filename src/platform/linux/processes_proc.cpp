// The process table from /proc.
#include "platform/processes.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace zembra::processes {

namespace fs = std::filesystem;

namespace {

// A process can end while its files are read (the read then fails with ESRCH); that is an answer, not a crash.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::path proc_dir(std::uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }

}  // namespace

std::optional<std::uint32_t> parse_stat_parent(std::string_view stat) {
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
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::unordered_map<std::uint32_t, std::uint32_t> table;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    auto stat = read_small_file(it->path() / "stat");
    if (!stat) continue;  // ended meanwhile
    if (auto parent = parse_stat_parent(*stat)) table.emplace(pid, *parent);
  }
  return table;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto stat = read_small_file(proc_dir(pid) / "stat");
  if (!stat) return std::nullopt;
  return parse_stat_parent(*stat);
}

std::optional<std::string> executable_path(std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(proc_dir(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string path = target.string();
  // A binary replaced while it runs (a game updated in place) still names its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<std::vector<std::string>> command_line(std::uint32_t pid) {
  auto raw = read_small_file(proc_dir(pid) / "cmdline");
  if (!raw) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace zembra::processes
