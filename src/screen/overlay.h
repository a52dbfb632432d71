// How the user is told that something was saved: the overlay toast, a desktop notification, or nothing.
//
// The toast is a small dark card in the top-right corner of the work area of the monitor in front: a coloured
// dot (green for success, red for failure), a title and an optional text below it, on as many lines as it takes
// (up to five) so that a file name or a hint is never cut. It fades in, stays about 2.5 s (longer for each line
// more to read) and fades out; it never takes the focus and lets every click through. A newer toast ends an
// older one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "platform/overlay.h"

namespace zembra {

// The numbers are fixed: callers and logs rely on them.
enum class PopupChoice { Overlay = 0, NoPopup = 1, Notification = 2 };

// Which way to tell the user about a save for `game` (none when the save failed or no game is known).
PopupChoice popup_policy(App app, const std::optional<std::string>& game);

// Shows one toast on a thread of its own and returns at once; a newer toast ends an older one. `min_hold_ms` keeps
// a notice that the user may not be watching for up that long at least.
void show_overlay(std::string_view title, std::string_view body, bool ok, std::int64_t min_hold_ms = 0);

// Tells the user of a failure once: in the toast where the popup policy chose it, else as a desktop notification
// (also where the policy would show nothing: a failure is never kept quiet).
void tell_failure(App app, PopupChoice choice, std::string_view toast_title, std::string_view notice_title,
                  std::string_view error);

// ---- The pieces behind them ----

// Programs (anti-cheat clients and games that watch for overlays) over which no toast is ever drawn.
inline constexpr std::string_view kNoPopupProcesses[] = {
    "valorant-win64-shipping.exe", "league of legends.exe", "faceit.exe",     "faceitclient.exe",
    "faceitservice.exe",           "eseaclient.exe",        "eseaclient2.exe",
};

// What the settings say about telling the user, read in one go under the settings lock.
struct PopupFlags {
  bool popup_on = true;         // the game's own choice, else save_popup
  bool game_popup_off = false;  // the game's settings turn the popup off
  bool sound_on = true;         // a save sound plays for this game
};
PopupFlags popup_flags(const Settings& settings, const std::optional<std::string>& game);

// The rest of the policy, given the flags and the running programs' names (none when they cannot be listed).
// `running` is only asked when the answer depends on it.
PopupChoice choose_popup(const PopupFlags& flags,
                         const std::function<std::optional<std::vector<std::string>>()>& running);

// Every toast takes the next generation; a toast whose generation is no longer the latest ends.
std::atomic<std::uint64_t>& overlay_generation();

struct OverlayToast {
  std::string title;
  std::string body;  // empty: a one-line toast
  bool ok = true;
  std::uint64_t generation = 0;
  std::int64_t min_hold_ms = 0;  // held at least this long, however short the text
};

// Where and how large the toast is, in pixels, for a given scale (DPI / 96), measured text widths (the body's
// as one line) and the number of lines the body takes (0: none).
struct ToastLayout {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  overlay_window::Font title_font;
  overlay_window::Font body_font;
  int text_left = 0;
  int text_right = 0;
  int title_top = 0;
  int body_top = 0;
  int line_step = 0;  // from one body line's top to the next one's
};
ToastLayout toast_layout(float scale, const overlay_window::Rect& work_area, int title_width, int body_width,
                         int body_lines);

// The body laid out in lines of at most `width` pixels (as `measure` gives a text's width): words as they fit,
// a word wider than a line broken between characters. At most kToastBodyLines; the last of them then holds all
// that is left (drawn cut with an ellipsis).
inline constexpr int kToastBodyLines = 5;
std::vector<std::string> wrap_toast_body(std::string_view body, int width,
                                         const std::function<int(std::string_view)>& measure);

// Gives the drawn toast its rounded shape, border, dot and premultiplied alpha, pixel by pixel.
void shape_toast(overlay_window::Canvas& canvas, float scale, bool has_body, bool ok);

// The toast's opacity (0..255) `elapsed_ms` after it was shown: a 120 ms fade-in, a hold to `hold_ms`, a 300 ms
// fade-out; the toast ends 300 ms after its hold.
std::uint8_t toast_opacity(std::int64_t elapsed_ms, std::int64_t hold_ms = 2600);
// How long a toast holds: 2600 ms for a body of up to two lines, 1500 ms more for each further line to read.
std::int64_t toast_hold_ms(int body_lines);

// Draws, shows, animates and removes one toast on the calling thread; failures are only logged.
void run_overlay_toast(const OverlayToast& toast);

// x rounded to the nearest integer, halves away from zero.
int round_px(float x);

}  // namespace zembra
