// A private X server for a benchmark: Xvfb picks a free display itself (-displayfd), so a run never collides
// with another X server on the machine; DISPLAY then names it for the benchmark and everything it starts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/spawn.h"
#include "private_servers.h"

namespace zembra::bench {

inline std::optional<proc::Child> start_private_display(int width, int height) {
  auto started = testing::start_xvfb(width, height);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return std::nullopt;
  }
  ::setenv("DISPLAY", started->second.c_str(), 1);
  return std::move(started->first);
}

}  // namespace zembra::bench
