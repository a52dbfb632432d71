#include <fmt/format.h>

#include "clips/save_requests.h"
#include "core/log.h"
#include "platform/desktop.h"

namespace zembra {

// FIXME: until the clip library exists a save cannot succeed; it fails the way a failed save does.
Result<SavedClip> save_clip_and_notify(App app, bool) {
  const std::string error = "Saving clips is not available in this version of Zembra!";
  log_fmt("[clip] save failed: {}", error);
  app.desktop.notify("Couldn't save the clip", error);
  return fail(error);
}

}  // namespace zembra
