/*
 * Per keycode, a press counts as new only when the key is up and its last release, if any, carried
 * a different time stamp.
 */
#include "platform/linux/key_repeat.h"

namespace zembra {

bool KeyRepeatFilter::press(std::uint8_t code, std::uint32_t time) {
  Key& key = keys_[code];
  bool repeat = key.down || key.released_at == time;
  key.down = true;
  return !repeat;
}

void KeyRepeatFilter::release(std::uint8_t code, std::uint32_t time) {
  Key& key = keys_[code];
  key.down = false;
  key.released_at = time;
}

}  // namespace zembra
