// What the share tests have in common: files of known bytes, a reference written apart from the app's code for
// the fingerprint and the SHA-256 of a file, and a listener that takes connections but never reads from them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawn.h"
#include "common/text.h"

namespace zembra::testing {

// `size` bytes that do not repeat in any short period, so a misplaced chunk shows.
inline std::string known_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The fingerprint and SHA-256 of each file, computed by Python from the fingerprint's definition: the size as 8
// bytes (least significant first), the first MiB, and for a larger file its last min(size - 1 MiB, 1 MiB)
// bytes, through 64-bit FNV-1a; then the hash and the size as 16 hex digits each.
struct Reference {
  std::string fingerprint;
  std::string sha256;
};

inline std::vector<Reference> python_reference(const std::vector<std::filesystem::path>& paths) {
  static constexpr const char* kScript = R"PY(
import hashlib, sys
MIB = 1 << 20
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    size = len(data)
    h = 0xcbf29ce484222325
    parts = [size.to_bytes(8, "little"), data[:min(size, MIB)]]
    if size > MIB:
        tail = min(size - MIB, MIB)
        parts.append(data[size - tail:])
    for part in parts:
        for b in part:
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    print("%016x%016x %s" % (h, size, hashlib.sha256(data).hexdigest()))
)PY";
  std::vector<std::string> args = {"-c", kScript};
  for (const auto& p : paths) args.push_back(p.string());
  auto out = proc::run(proc::SpawnRequest{.program = "python3", .args = args}, std::chrono::seconds(120));
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  std::vector<Reference> refs;
  if (!out) return refs;
  for (auto line : text::split_lines(out->out)) {
    auto blank = line.find(' ');
    refs.push_back({std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))});
  }
  return refs;
}

// A loopback port whose connections are accepted by the system and then never read: a peer that has stalled.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zembra::testing
