// Naming the application in front and judging whether it is a game. The name becomes the name of clips,
// screenshots, game folders, per-game settings and playtime entries, so it is short, stable across launches
// and free of characters a file name cannot hold. Nothing is cached: every call reads the system afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foreground.h"
#include "platform/processes.h"

namespace zembra {

struct DetectedApp {
  std::string name;      // 1 to 40 characters, cleaned
  std::string exe_path;  // the process image, in the letter case the system gives
  std::uint32_t pid = 0;
  bool is_game = false;
  bool operator==(const DetectedApp&) const = default;
};

// What the detection reads besides the window: where the process table lives and which pid is our own.
struct DetectSources {
  processes::ProcFs proc;
  std::uint32_t own_pid = 0;
};

// The application that owns `window`: none for no window, a window of unknown owner or of this process, an
// unreadable process, a desktop shell host, or a name that cleans to nothing.
std::optional<DetectedApp> detect_game(const std::optional<foreground::ForegroundWindow>& window,
                                       const DetectSources& sources);

// detect_game on the window in front now, with the real process table.
std::optional<DetectedApp> detect_foreground_game();

// The steps of the naming, for the tests: the stem with its engine and platform suffixes cut, the title cut
// at its first separator and stripped of trailing version words (none when unusable), and the final cleaning
// (none when nothing is left).
std::string cleaned_stem(std::string_view raw_stem);
std::optional<std::string> title_candidate(std::string_view title);
std::optional<std::string> clean_name(std::string_view candidate);

// The path rules of the game test on an image path (any case, "/" or "\"): true or false when a launcher,
// library or never-game rule decides, none when only the full-screen test can.
std::optional<bool> game_by_path(std::string_view exe_path);

// Whether `frame` covers the whole of the monitor it overlaps most; false without a frame or a monitor.
bool covers_its_monitor(const std::optional<display::Rect>& frame,
                        const std::vector<display::Rect>& monitors);

}  // namespace zembra
