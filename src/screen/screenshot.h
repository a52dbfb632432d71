// The full-screen screenshot: one frame of the capture monitor saved as a PNG file in "Screenshots" under the
// clips folder, named after the application in front, and announced by the clip sound and the popup policy.
//
// FFmpeg only ever writes names of our own making (hidden, unique per shot, without "%"), and the finished
// picture is renamed into place: a game title with "%d" in it is a plain file name, two shots never share a
// temporary file, and a failed shot leaves no half-written file behind. Like the area screenshot, a shot never
// replaces another: a second one within the same second takes the name "<name> (2).png".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture/monitors.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"

namespace zembra {

// Takes, saves and announces one screenshot (sound, popup or notification, for success and for failure alike);
// the result says whether it was saved. Blocks while FFmpeg runs.
Result<void> take_screenshot(App app);

// The screenshot key's thread: one screenshot, its result dropped (the user has been told either way).
void screenshot_thread(App app);

// ---- The pieces behind it ----

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The picture size in a PNG file's first 24 bytes; none when they are not a PNG signature and header.
std::optional<FrameSize> png_size(std::string_view head);

// The size a frame is stored at: the shape of the monitor's largest mode when a stretched picture shows on
// it (unless the display is turned), and both sides even.
FrameSize stored_size(FrameSize frame, const std::optional<MonitorMode>& mode);

}  // namespace zembra
