// System-wide hotkeys on X11: grabs on the root window through a connection of our own, so registering never
// needs the GTK main loop and a key another client holds is reported at once (BadAccess).
#pragma once

#include <functional>

#include "common/result.h"
#include "platform/desktop.h"

namespace zembra {

class HotkeyGrabber {
 public:
  using Handler = std::function<void(const Hotkey&, bool pressed)>;
  // Handler is called on the grabber's own thread.
  static Result<HotkeyGrabber*> open(Handler handler);

  virtual ~HotkeyGrabber() = default;
  virtual Result<void> grab(const Hotkey& hotkey) = 0;
  virtual void ungrab_all() = 0;
};

}  // namespace zembra
