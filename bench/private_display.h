// A private X server for a benchmark or a live test: Xvfb picks a free display itself (-displayfd), so a run
// never collides with another X server on the machine; DISPLAY then names it for the caller and everything it
// starts. -noreset keeps the server from starting over whenever its last client leaves, which would cut off a
// client connecting at that moment (a window manager while a readiness check polls).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/spawn.h"

namespace zembra::bench {

inline std::optional<proc::Child> start_private_display(int width, int height) {
  auto xvfb = proc::spawn({.program = "Xvfb",
                           .args = {"-displayfd", "1", "-noreset", "-screen", "0",
                                    fmt::format("{}x{}x24", width, height), "-nolisten", "tcp"},
                           .stdout_mode = proc::Stdio::Pipe});
  if (!xvfb) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", xvfb.error().c_str());
    return std::nullopt;
  }
  std::string number;
  char ch;
  while (::read(xvfb->stdout_pipe.get(), &ch, 1) == 1 && ch != '\n') number += ch;
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not say which display it took\n");
    return std::nullopt;
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return std::move(*xvfb);
}

}  // namespace zembra::bench
