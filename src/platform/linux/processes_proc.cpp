// The process table from /proc.
#include "platform/processes.h"

#include <unistd.h>

#include <algorithm>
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

std::optional<std::uint32_t> pid_of(const fs::path& entry) {
  auto name = entry.filename().string();
  std::uint32_t pid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (err != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// Calls `visit` with the folder of every process under `root`; false when the table cannot be read at all.
template <class Visit>
bool for_each_process(const fs::path& root, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto pid = pid_of(it->path())) visit(*pid, it->path());
  }
  return true;
}

std::vector<std::string> split_nul(std::string_view rest) {
  std::vector<std::string> args;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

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
  std::unordered_map<std::uint32_t, std::uint32_t> table;
  bool listed = for_each_process("/proc", [&](std::uint32_t pid, const fs::path& dir) {
    auto stat = read_small_file(dir / "stat");
    if (!stat) return;  // ended meanwhile
    if (auto parent = parse_stat_parent(*stat)) table.emplace(pid, *parent);
  });
  if (!listed) return std::nullopt;
  return table;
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
  return split_nul(*raw);
}

std::string_view program_name(std::string_view argv0) {
  auto slash = argv0.find_last_of("/\\");
  return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

std::optional<std::vector<std::string>> executable_names(const fs::path& proc_root) {
  std::vector<std::string> names;
  bool listed = for_each_process(proc_root, [&](std::uint32_t, const fs::path& dir) {
    auto cmdline = read_small_file(dir / "cmdline");
    if (cmdline && !cmdline->empty()) {
      std::string_view argv0(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
      if (auto name = program_name(argv0); !name.empty()) {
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

}  // namespace zembra::processes
