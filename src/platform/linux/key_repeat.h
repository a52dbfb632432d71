// X11 repeats a held key: as a release and a press with the same time stamp, or, for a client that asked for
// detectable auto-repeat, as presses without releases in between. This tells a new press from a repeat, so a held
// hotkey acts once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zembra {

class KeyRepeatFilter {
 public:
  // Whether this press is a new one (and not the key repeating while it is held).
  bool press(std::uint8_t code, std::uint32_t time);
  void release(std::uint8_t code, std::uint32_t time);

 private:
  struct Key {
    bool down = false;
    std::optional<std::uint32_t> released_at;
  };
  std::array<Key, 256> keys_{};
};

}  // namespace zembra
