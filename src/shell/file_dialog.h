// The web-view framework's file-open dialog ("plugin:dialog|open") as the pages call it: the options they send
// and the reply they expect (null when cancelled, one path, or a list of paths when several may be chosen).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace zembra {

// Reads the call's arguments, {"options": {title, multiple, directory, filters: [{name, extensions}],
// defaultPath}}; every member may be absent. Fails with the sentence of a wrong type.
Result<FileDialogOptions> read_file_dialog_options(const json::Json& args);

// The reply's JSON text for what the user chose. Fails when a path cannot be written as text.
Result<std::string> file_dialog_reply(const std::vector<std::filesystem::path>& chosen, bool multiple);

}  // namespace zembra
