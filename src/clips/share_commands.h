// The clip library's side of sharing: a clip of the library becomes a link, and a clip someone shared becomes a
// clip of the library. The exchanges with the service live in online/; here the clip is found, described,
// given a thumbnail or a copy without the microphone, and a downloaded clip is named, filed and announced.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// `share_clip`: the share as JSON text. `path` is the clip's path as the page names it (confined to the clips
// folder); with `mic` false a copy without the microphone track is uploaded.
Result<std::string> share_clip_command(App app, const std::string& path, bool mic);

// `download_shared_clip`: the new clip as JSON text, "{title} (from {from})" in the clips folder (the game's
// folder when clips are filed by game).
Result<std::string> download_shared_clip_command(App app, const std::string& url, const std::string& title,
                                                 const std::optional<std::string>& game, const std::string& from);

}  // namespace zembra
