// Where screenshots go and how they are named: "Screenshots" under the clips folder, "{name} {local time}.png",
// the name being the application's (when screenshots are named after games) or "Screenshot". Shared by the
// full-screen and the area screenshot.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/settings.h"

namespace zembra {

std::filesystem::path screenshot_folder(const Settings& settings);

// The path only; no folder is made. The name is used as the game test gave it (it holds no path characters).
std::filesystem::path screenshot_path(const Settings& settings, const std::optional<std::string>& name,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The file name of the n-th screenshot that wants `path`'s name: the name itself, then "<stem> (2).png" and on.
std::string screenshot_file_name(const std::filesystem::path& path, int n);

// Writes a screenshot's bytes to `path` (making its folder), or to the next free name when a screenshot of that
// name already exists (two within one second): a screenshot never replaces another, and appears whole. Returns
// the path written; a failure is the system's error text.
Result<std::filesystem::path> save_screenshot(const std::filesystem::path& path, std::string_view bytes);

// The same for a finished file (an FFmpeg grab): moves `finished` to `path` or the next free name.
Result<std::filesystem::path> place_screenshot(const std::filesystem::path& finished, const std::filesystem::path& path);

}  // namespace zembra
