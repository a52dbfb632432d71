// An X server of a test's own (Xvfb, on a display number it picks itself, kept from resetting when its last
// client leaves so the desktop properties a test sets stay), so a test can choose the screen size
// and desktop properties without disturbing the display the other tests share. DISPLAY names it while the
// object lives; the server ends with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/spawn.h"

namespace zembra::testing {

class PrivateDisplay {
 public:
  // None when Xvfb cannot be started (the test then skips).
  static std::optional<PrivateDisplay> start(int width, int height) {
    auto xvfb = proc::spawn({.program = "Xvfb",
                             .args = {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                                      "-nolisten", "tcp", "-noreset"},
                             .stdout_mode = proc::Stdio::Pipe});
    if (!xvfb) return std::nullopt;
    std::string number;
    char ch = 0;
    while (::read(xvfb->stdout_pipe.get(), &ch, 1) == 1 && ch != '\n') number += ch;
    if (number.empty()) return std::nullopt;
    return PrivateDisplay(std::move(*xvfb), ":" + number);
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
  PrivateDisplay(proc::Child server, std::string name) : server_(std::move(server)), name_(std::move(name)) {
    if (const char* now = std::getenv("DISPLAY")) previous_ = now;
    ::setenv("DISPLAY", name_.c_str(), 1);
  }

  proc::Child server_;
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zembra::testing
