/*
 * Fills a buffer from libsodium's random source and writes each byte as two lower-case hex digits.
 */
#include "common/random.h"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace zembra {

std::string random_hex(std::size_t bytes) {
  // An unusable random source ends the process.
  EXPECT(sodium_init() >= 0, "the system's random source is not available");
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace zembra
