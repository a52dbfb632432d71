// FIXME: the clip library's save requests as far as other areas call them, until the library lands.
#pragma once

#include <string>

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct Clip {
  std::string name;  // the file name without its extension
};

struct SavedClip {
  Clip clip;
  bool extended = false;
};

// Saves the replay as a clip and tells the user how it went.
Result<SavedClip> save_clip_and_notify(App app, bool squad);

}  // namespace zembra
