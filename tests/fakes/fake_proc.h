// A folder laid out like /proc, for the process readers: per pid an `exe` link (which may dangle, as the
// link of a process whose file was replaced does), `cmdline`, `environ`, `stat` and `comm`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zembra::testing {

struct FakeProcess {
  std::uint32_t pid = 0;
  std::string exe = {};                // the link's target; empty: no link (a kernel thread, or not ours)
  std::vector<std::string> argv = {};   // empty: an empty cmdline
  std::vector<std::string> env = {};    // "NAME=value"
  char state = 'S';
  std::string comm = "proc";
  std::uint32_t parent = 1;
};

inline void write_fake_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string nul_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

// Adds (or replaces) one process under `root`.
inline void add_fake_process(const std::filesystem::path& root, const FakeProcess& p) {
  auto dir = root / std::to_string(p.pid);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
  write_fake_file(dir / "cmdline", nul_joined(p.argv));
  write_fake_file(dir / "environ", nul_joined(p.env));
  write_fake_file(dir / "stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                                    std::to_string(p.parent) + " " + std::to_string(p.pid) + " " +
                                    std::to_string(p.pid) + " 0 -1 4194560\n");
  write_fake_file(dir / "comm", p.comm + "\n");
}

}  // namespace zembra::testing
