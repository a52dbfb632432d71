/*
 * Decides how a clip result is announced (overlay toast, desktop notification or nothing) and
 * draws and runs the toast. `popup_policy` reads flags from the settings under their lock, then
 * `choose_popup` checks the running process names against `kNoPopupProcesses`. `show_overlay`
 * advances a global generation number and starts a detached thread that measures the text, wraps
 * the body, lays out and paints a canvas, and shapes it into a rounded card with a status dot. The
 * thread then fades the toast in, holds it and fades it out; a newer toast's generation ends an
 * older toast's loop early.
 */
#include "screen/overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/desktop.h"
#include "platform/processes.h"

namespace zembra {

namespace ow = overlay_window;
using namespace std::chrono_literals;

namespace {

constexpr ow::Rgb kBackground{22, 22, 22};
constexpr ow::Rgb kTitleColour{255, 255, 255};
constexpr ow::Rgb kBodyColour{163, 163, 163};
// One value for blue, green and red, so the border is grey.
constexpr float kBorderChannel = 51.0f;
constexpr ow::Rgb kOkDot{34, 197, 94};
constexpr ow::Rgb kFailedDot{239, 68, 68};

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// Linear blend from `c` toward `target`, rounded to a whole channel value.
std::uint8_t mix(float c, float target, float amount) {
  return static_cast<std::uint8_t>(round_px(c + (target - c) * amount));
}

// Only the running name is lowered before the comparison, so a listed entry matches only when it
// is lowercase. The lowered name is returned.
std::optional<std::string> running_no_popup_program(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower = text::to_lower(name);
    for (std::string_view listed : kNoPopupProcesses) {
      if (lower == listed) return lower;
    }
  }
  return std::nullopt;
}

ow::Canvas blank_canvas(int width, int height) {
  // Bytes are in BGRA order, and every pixel is opaque.
  ow::Canvas canvas{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < canvas.bgra.size(); i += 4) {
    canvas.bgra[i] = kBackground.b;
    canvas.bgra[i + 1] = kBackground.g;
    canvas.bgra[i + 2] = kBackground.r;
    canvas.bgra[i + 3] = 255;
  }
  return canvas;
}

// Takes the toast by value, so the detached thread owns its copy.
void overlay_thread(OverlayToast toast) { run_overlay_toast(toast); }

ow::Font title_font(float s) { return {round_px(14.0f * s), 600}; }
ow::Font body_font(float s) { return {round_px(12.5f * s), 400}; }

// Where the UTF-8 character after the one at `at` begins (the end at most).
std::size_t next_character(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// How much of a word wider than a line goes on one line: as many whole characters as fit, and at least one.
std::size_t fitting_prefix(std::string_view word, int width, const std::function<int(std::string_view)>& measure) {
  // The first character is taken even when it alone is wider than `width`. The loop ends at the
  // word's end, where `next` stops moving past `cut`.
  std::size_t cut = next_character(word, 0);
  for (std::size_t next = next_character(word, cut); next > cut && measure(word.substr(0, next)) <= width;
       next = next_character(word, next)) {
    cut = next;
  }
  return cut;
}

}  // namespace

// `std::round` rounds halves away from zero: 2.5 gives 3.
int round_px(float x) { return static_cast<int>(std::round(x)); }

PopupFlags popup_flags(const Settings& settings, const std::optional<std::string>& game) {
  // `popup_flags` looks up the game's own settings only when a game is named.
  std::optional<GameSettings> own;
  if (game) own = find_game_settings(settings.game_settings, *game);
  PopupFlags flags;
  // The game's own popup setting, when it has one, wins over `save_popup`.
  flags.popup_on = own && own->popup ? *own->popup : settings.save_popup;
  // True only when the game's `popup` is set and false; an unset value leaves it false.
  flags.game_popup_off = own && own->popup == false;
  // Sound is off when `clip_sound` is "off" or the game's sound is set to false.
  flags.sound_on = settings.clip_sound != "off" && !(own && own->sound == false);
  return flags;
}

PopupChoice choose_popup(const PopupFlags& flags,
                         const std::function<std::optional<std::vector<std::string>>()>& running) {
  // The checks run in order: the game's own "off", then the global switch, then the process list.
  if (flags.game_popup_off) return PopupChoice::NoPopup;
  if (!flags.popup_on) return PopupChoice::Notification;
  auto names = running();
  // When the process list cannot be read, the toast is shown.
  if (!names) return PopupChoice::Overlay;
  if (auto program = running_no_popup_program(*names)) {
    log_fmt("[clip] {} is running: no popup over the game", *program);
    // With a listed program running, sound on means nothing is shown, and sound off means a
    // notification.
    return flags.sound_on ? PopupChoice::NoPopup : PopupChoice::Notification;
  }
  return PopupChoice::Overlay;
}

PopupChoice popup_policy(App app, const std::optional<std::string>& game) {
  // The flags are taken inside the settings lock; the process list is read after it is released.
  PopupFlags flags = app.state.settings.with_locked([&](const Settings& s) { return popup_flags(s, game); });
  return choose_popup(flags, [] { return processes::executable_names(); });
}

std::atomic<std::uint64_t>& overlay_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void tell_failure(App app, PopupChoice choice, std::string_view toast_title, std::string_view notice_title,
                  std::string_view error) {
  if (choice == PopupChoice::Overlay) show_overlay(toast_title, error, false);
  else app.desktop.notify(std::string(notice_title), std::string(error));
}

void show_overlay(std::string_view title, std::string_view body, bool ok, std::int64_t min_hold_ms) {
  // `fetch_add` returns the old value, so the first toast gets 1. Any running toast with another
  // number stops at its next frame.
  std::uint64_t generation = overlay_generation().fetch_add(1) + 1;
  OverlayToast toast{std::string(title), std::string(body), ok, generation, min_hold_ms};
  try {
    std::thread(overlay_thread, std::move(toast)).detach();
  } catch (const std::system_error& e) {
    log_fmt("[overlay] could not start the toast: {}", e.what());
  }
}

// Sizes are 96-dpi pixels times `s`. With s = 1, title 100 and body 300, the width is 18 + 300 +
// 36 = 354, within 200–420. The height is 58 + 17 per extra line, or 44 with no body. The toast
// sits 20 from the work area's top-right corner.
ToastLayout toast_layout(float s, const ow::Rect& work_area, int title_width, int body_width, int body_lines) {
  const bool has_body = body_lines > 0;
  ToastLayout l;
  l.title_font = title_font(s);
  l.body_font = body_font(s);
  l.line_step = round_px(17.0f * s);
  l.width = std::clamp(round_px(18.0f * s) + std::max(title_width, body_width) + round_px(36.0f * s),
                       round_px(200.0f * s), round_px(420.0f * s));
  l.height = has_body ? round_px(58.0f * s) + (body_lines - 1) * l.line_step : round_px(44.0f * s);
  l.x = work_area.x + work_area.width - l.width - round_px(20.0f * s);
  l.y = work_area.y + round_px(20.0f * s);
  l.text_left = round_px(36.0f * s);
  l.text_right = l.width - round_px(14.0f * s);
  // Without a body, the title is centred: (44 − 19) / 2 = 12 at s = 1.
  l.title_top = has_body ? round_px(10.0f * s) : (l.height - round_px(19.0f * s)) / 2;
  l.body_top = round_px(30.0f * s);
  return l;
}

// Works per pixel from the pixel centre. Pixels outside the card become fully transparent; the
// band within about `s` of the edge is blended toward grey; the status dot is a circle of radius
// 4·s. Colour and alpha are finally multiplied by the coverage `k`.
void shape_toast(ow::Canvas& canvas, float s, bool has_body, bool ok) {
  const float w = static_cast<float>(canvas.width);
  const float h = static_cast<float>(canvas.height);
  const float r = 8.0f * s;
  const float dot_x = static_cast<float>(round_px(18.0f * s));
  const float dot_y = has_body ? static_cast<float>(round_px(19.0f * s)) + 0.5f : h / 2.0f;
  const float dot_radius = 4.0f * s;
  const ow::Rgb dot = ok ? kOkDot : kFailedDot;
  const float dot_bgr[3] = {static_cast<float>(dot.b), static_cast<float>(dot.g), static_cast<float>(dot.r)};
  for (int j = 0; j < canvas.height; ++j) {
    for (int i = 0; i < canvas.width; ++i) {
      std::uint8_t* px = &canvas.bgra[(static_cast<std::size_t>(j) * canvas.width + i) * 4];
      const float x = static_cast<float>(i) + 0.5f;
      const float y = static_cast<float>(j) + 0.5f;
      // Signed distance to the rounded rectangle, negative inside.
      const float qx = std::fabs(x - w / 2.0f) - (w / 2.0f - r);
      const float qy = std::fabs(y - h / 2.0f) - (h / 2.0f - r);
      const float ox = std::max(qx, 0.0f);
      const float oy = std::max(qy, 0.0f);
      // Signed distance for a rectangle with corner radius `r`: inside, the larger of `qx` and
      // `qy`; outside, the length of the overshoot.
      const float d = std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - r;
      // Coverage goes from 1 to 0 across half a pixel each side of the edge.
      const float k = clamp01(0.5f - d);
      if (k == 0.0f) {
        px[0] = px[1] = px[2] = px[3] = 0;
        continue;
      }
      // Full border where `d` ≥ −s + 0.5, none where `d` ≤ −s − 0.5.
      const float border = clamp01(d + s + 0.5f);
      if (border > 0.0f) {
        for (int c = 0; c < 3; ++c) px[c] = mix(px[c], kBorderChannel, border);
      }
      const float dist = std::sqrt((x - dot_x) * (x - dot_x) + (y - dot_y) * (y - dot_y));
      const float g = clamp01(dot_radius - dist + 0.5f);
      if (g > 0.0f) {
        for (int c = 0; c < 3; ++c) px[c] = mix(px[c], dot_bgr[c], g);
      }
      // Multiplied by `k`, so the canvas holds premultiplied colour and edge pixels fade with
      // their alpha.
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(round_px(px[c] * k));
      px[3] = static_cast<std::uint8_t>(round_px(255.0f * k));
    }
  }
}

// Fades in over 120 ms, stays full until `hold_ms`, then fades out over 300 ms: with hold 2600, t
// = 2750 gives 0.5, so 127.
std::uint8_t toast_opacity(std::int64_t t, std::int64_t hold_ms) {
  float a = 1.0f;
  if (t < 120) a = static_cast<float>(t) / 120.0f;
  else if (t > hold_ms) a = 1.0f - static_cast<float>(t - hold_ms) / 300.0f;
  return static_cast<std::uint8_t>(255.0f * clamp01(a));
}

// 2600 ms for up to two lines, plus 1500 ms for each further line: four lines give 5600.
std::int64_t toast_hold_ms(int body_lines) { return 2600 + 1500 * std::max(0, body_lines - 2); }

std::vector<std::string> wrap_toast_body(std::string_view body, int width,
                                         const std::function<int(std::string_view)>& measure) {
  std::vector<std::string_view> words;
  // Splits on single spaces; the empty pieces between repeated spaces are dropped.
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = std::min(body.find(' ', at), body.size());
    if (end > at) words.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  // Index of the last line allowed; the text that reaches it is never measured.
  const auto last = static_cast<std::size_t>(kToastBodyLines - 1);
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::string_view word = words[w];
    if (lines.size() == last) {
      // The last line there is room for takes the rest; drawing cuts it.
      for (; w < words.size(); ++w) line += (line.empty() ? "" : " ") + std::string(words[w]);
      break;
    }
    std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (measure(joined) <= width) {
      line = std::move(joined);
      continue;
    }
    // A word that does not fit starts a new line after the current one is closed.
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
    // A word wider than a line is cut into fitting pieces until the last line is reached; the
    // remainder then goes on that last line.
    while (measure(word) > width && lines.size() < last) {
      std::size_t cut = fitting_prefix(word, width, measure);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = std::string(word);
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void run_overlay_toast(const OverlayToast& toast) {
  auto screen = ow::toast_screen();
  if (!screen) {
    log_fmt("[overlay] {}", screen.error());
    return;
  }
  // The scale from the screen's dpi: 144 dpi gives 1.5.
  const float s = screen->dpi / 96.0f;
  int title_width = ow::text_width(toast.title, title_font(s));
  int body_width = toast.body.empty() ? 0 : ow::text_width(toast.body, body_font(s));
  // The width follows the body as one line; a body wider than the widest toast goes on over more lines.
  ToastLayout one_line = toast_layout(s, screen->work_area, title_width, body_width, 1);
  // The wrap width is the one-line layout's text area, `width` − 50·s: at most 370 at s = 1.
  std::vector<std::string> lines =
      wrap_toast_body(toast.body, one_line.text_right - one_line.text_left,
                      [&](std::string_view text) { return ow::text_width(text, one_line.body_font); });
  const int body_lines = static_cast<int>(lines.size());
  const bool has_body = body_lines > 0;
  // Computed again with the real line count, for the height. The width depends only on the text
  // widths, so it matches `one_line`.
  ToastLayout layout = toast_layout(s, screen->work_area, title_width, body_width, body_lines);

  ow::Canvas canvas = blank_canvas(layout.width, layout.height);
  ow::draw_text(canvas, toast.title, layout.title_font, kTitleColour, layout.text_left, layout.title_top,
                layout.text_right);
  for (int i = 0; i < body_lines; ++i) {
    ow::draw_text(canvas, lines[static_cast<std::size_t>(i)], layout.body_font, kBodyColour, layout.text_left,
                  layout.body_top + i * layout.line_step, layout.text_right);
  }
  // Shaped after the text is drawn, so the text is premultiplied and cut off at the corners with
  // the card.
  shape_toast(canvas, s, has_body, toast.ok);

  auto window = ow::open_toast_window(layout.x, layout.y, std::move(canvas));
  if (!window) {
    log_fmt("[overlay] {}", window.error());
    return;
  }
  // A caller's `min_hold_ms` can lengthen the hold but not shorten it.
  const std::int64_t hold_ms = std::max(toast_hold_ms(body_lines), toast.min_hold_ms);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Stops after the fade-out ends, or as soon as a newer toast has taken the generation.
    if (t >= hold_ms + 300 || overlay_generation().load() != toast.generation) break;
    (*window)->show_at(toast_opacity(t, hold_ms));
    // 50 ms frames while the opacity stays fixed, 16 ms frames during the fades.
    std::this_thread::sleep_for(t >= 120 && t < hold_ms ? 50ms : 16ms);
  }
}

}  // namespace zembra
