// An X server of a test's own (the benchmarks' private Xvfb), so a test can choose the screen size and desktop
// properties without disturbing the display the other tests share. DISPLAY names it while the object lives;
// the server ends with it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/private_display.h"
#include "common/spawn.h"

namespace zembra::testing {

class PrivateDisplay {
 public:
  // None when Xvfb cannot be started (the test then skips).
  static std::optional<PrivateDisplay> start(int width, int height) {
    std::optional<std::string> previous;
    if (const char* now = std::getenv("DISPLAY")) previous = now;
    auto xvfb = bench::start_private_display(width, height);
    if (!xvfb) return std::nullopt;
    return PrivateDisplay(std::move(*xvfb), std::getenv("DISPLAY"), std::move(previous));
  }

  PrivateDisplay(PrivateDisplay&& other) noexcept = default;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  ~PrivateDisplay() {
    if (server_.pid() <= 0) return;
    if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

  const std::string& name() const { return name_; }

  // Runs an X client program on this display; true when it exited with 0.
  bool run(const std::string& program, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-display", name_});
    auto out = proc::run({.program = program, .args = std::move(args)}, std::chrono::seconds(10));
    return out && out->status.success();
  }

 private:
  PrivateDisplay(proc::Child server, std::string name, std::optional<std::string> previous)
      : server_(std::move(server)), name_(std::move(name)), previous_(std::move(previous)) {}

  proc::Child server_;
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zembra::testing
