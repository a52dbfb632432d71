/*
 * Parses hotkey texts such as "Ctrl+Shift+F8" into modifiers and one key, registers the four
 * configured bindings with the desktop and routes each press to the snip, screenshot or
 * clip-saving action. Registration always starts from an empty slate, so its result replaces
 * earlier registrations and the per-setting error map together. Pausing unregisters everything,
 * and resuming re-registers from the live settings.
 */
#include "app/hotkeys.h"

#include <array>
#include <map>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/tray.h"
#include "common/text.h"
#include "core/log.h"
#include "platform/registry.h"
#include "screen/screenshot.h"
#include "screen/snip.h"

namespace zembra {

namespace {

constexpr std::string_view kKeyboardKey = "Control Panel\\Keyboard";
constexpr std::string_view kSnippingValue = "PrintScreenKeyForSnippingEnabled";

bool known_key_name(std::string_view key) {
  static const std::array<std::string_view, 48> kNamed = {
      "Space", "Enter", "Tab", "Escape", "Backspace", "Insert", "Delete", "Home", "End", "PageUp", "PageDown",
      "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PrintScreen", "Pause", "ScrollLock", "CapsLock",
      "NumLock", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote",
      "Comma", "Period", "Slash", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
      "NumpadDecimal", "NumpadEnter", "ContextMenu", "MediaPlayPause", "MediaStop", "MediaTrackNext",
      "MediaTrackPrevious", "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute", "IntlBackslash", "Help",
      "Power"};
  // Named keys match in any letter case, so "space" and "Space" both pass.
  for (auto name : kNamed) {
    if (text::ascii_iequals(name, key)) return true;
  }
  // A one-character key must be an ASCII letter or digit.
  if (key.size() == 1) return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z') ||
                              (key[0] >= '0' && key[0] <= '9');
  // F-keys run from F1 to F24; the key[1] check rejects "F+1", whose digits would otherwise parse
  // as 1.
  if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3) {
    auto n = text::parse_u32(key.substr(1));
    return n && *n >= 1 && *n <= 24 && key[1] != '+';
  }
  // Numpad0 to Numpad9, in any case of "Numpad".
  if (key.size() == 7 && text::ascii_iequals(key.substr(0, 6), "Numpad")) return key[6] >= '0' && key[6] <= '9';
  return false;
}

// The canonical spelling, so "f8" and "F8" name one key.
std::string canonical_key(std::string_view key) {
  // Single letters become upper case, so "a" and "A" name one key.
  if (key.size() == 1) return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  // F-keys keep their digits and take an upper-case F: "f8" becomes "F8". Named keys are returned
  // as typed.
  if ((key[0] == 'f' || key[0] == 'F') && key.size() <= 3 && text::parse_u32(key.substr(1))) {
    return "F" + std::string(key.substr(1));
  }
  std::string out(key);
  return out;
}

struct Binding {
  std::string_view label;
  std::string text;
  std::string_view setting;  // the key's name in the settings
};

std::array<Binding, 4> bindings(const Settings& s) {
  return {Binding{"Hotkey", text::trim(s.hotkey), "hotkey"},
          Binding{"Squad Clip key", text::trim(s.squad_hotkey), "squad_hotkey"},
          Binding{"Screenshot key", text::trim(s.screenshot_hotkey), "screenshot_hotkey"},
          Binding{"Screenshot area key", text::trim(s.snip_hotkey), "snip_hotkey"}};
}

// When both texts parse, they match on all four modifiers plus the key in any case; otherwise they
// match only if the raw texts are equal ignoring case.
bool same_hotkey(const Result<Hotkey>& a, const Result<Hotkey>& b, std::string_view text_a, std::string_view text_b) {
  if (a && b) return a->ctrl == b->ctrl && a->alt == b->alt && a->shift == b->shift && a->super == b->super &&
                     text::ascii_iequals(a->key, b->key);
  return text::ascii_iequals(text_a, text_b);
}

// Windows opens its own snipping tool on Print Screen while this value is not 0; the stand-in keeps the same
// decision and log line.
void keep_print_screen_for_us() {
  auto value = registry::read_dword(kKeyboardKey, kSnippingValue);
  // A value already 0 is left alone and nothing is logged; a missing or nonzero value is set to 0.
  if (value && *value == 0) return;
  bool ok = registry::write_dword(kKeyboardKey, kSnippingValue, 0).has_value();
  log_fmt("[snip] turned off \"PrtSc opens Snipping Tool\": {}", ok ? "ok" : "failed");
}

bool denotes(const std::string& setting_text, const Hotkey& pressed) {
  auto parsed = parse_hotkey(setting_text);
  // The empty texts are never compared, because both sides are parsed hotkeys here; an unparsable
  // setting never denotes a press.
  return parsed && same_hotkey(parsed, Result<Hotkey>(pressed), "", "");
}

}  // namespace

Result<Hotkey> parse_hotkey(std::string_view raw) {
  std::string trimmed = text::trim(raw);
  std::string_view rest = trimmed;
  Hotkey hotkey;
  std::vector<std::string_view> parts;
  // Splitting on every "+" keeps empty pieces, so "Ctrl++" and a trailing "+" both fail on an
  // empty part below.
  for (;;) {
    auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string part = text::trim(parts[i]);
    // An empty or all-blank text fails here as a single empty part.
    if (part.empty()) return fail("the key text has an empty part");
    bool last = i + 1 == parts.size();
    if (text::ascii_iequals(part, "Ctrl") || text::ascii_iequals(part, "Control")) {
      hotkey.ctrl = true;
    } else if (text::ascii_iequals(part, "Alt")) {
      hotkey.alt = true;
    } else if (text::ascii_iequals(part, "Shift")) {
      hotkey.shift = true;
    } else if (text::ascii_iequals(part, "Super") || text::ascii_iequals(part, "Meta")) {
      hotkey.super = true;
    } else if (!last) {
      return fail("the modifiers must come first and only one key may be named");
    } else if (!known_key_name(part)) {
      return fail("\"" + part + "\" is not a key name");
    } else {
      hotkey.key = canonical_key(part);
    }
  }
  // A text of only modifiers, such as "Ctrl+Shift", names no key.
  if (hotkey.key.empty()) return fail("the key text names no key");
  return hotkey;
}

Result<void> register_hotkeys(App app, const Settings& settings) {
  // Clearing every registration first means removed or changed keys stop firing, even if all new
  // ones fail.
  app.desktop.unregister_all_hotkeys();
  auto all = bindings(settings);
  std::vector<Result<Hotkey>> parsed;
  std::vector<std::string> failures;
  std::map<std::string, std::string> reasons;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [label, key_text, setting] = all[i];
    // Every binding is parsed, including empty ones, so parsed stays index-aligned with all for
    // the duplicate check.
    parsed.push_back(parse_hotkey(key_text));
    // An empty key text means the action is unbound: no registration and no error.
    if (key_text.empty()) continue;
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) {
      // A binding equal to an earlier non-empty one is skipped silently, so the first of two
      // duplicates keeps the key. For example "ctrl+f8" repeats "Ctrl+F8".
      if (!all[j].text.empty() && same_hotkey(parsed[i], parsed[j], key_text, all[j].text)) repeated = true;
    }
    if (repeated) continue;
    // Only a text of exactly PrintScreen triggers this; a combination like "Ctrl+PrintScreen" does
    // not.
    if (text::ascii_iequals(key_text, "PrintScreen")) keep_print_screen_for_us();
    auto registered = parsed[i] ? app.desktop.register_hotkey(*parsed[i]) : Result<void>(fail(parsed[i].error()));
    if (!registered) {
      log_fmt("[hotkey] {} {}: {}", label, key_text, registered.error());
      failures.push_back(fmt::format("{} \"{}\": {}", label, key_text, registered.error()));
      // Reasons are keyed by the setting's name so each one can be shown next to its own field.
      reasons[std::string(setting)] = registered.error();
    }
  }
  app.state.hotkey_errors.set(std::move(reasons));
  if (failures.empty()) return {};
  std::string joined;
  // Failures join with ". ", for example "Hotkey \"X+\": ... . Screenshot key \"F99\": ...".
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? ". " : "") + failures[i];
  return fail(joined);
}

void pause_hotkeys(App app) {
  app.state.hotkeys_paused = true;
  app.desktop.unregister_all_hotkeys();
}

void resume_hotkeys(App app) {
  app.state.hotkeys_paused = false;
  Settings copy = app.state.settings.copy();
  // Re-registers from a copy of the live settings, so changes made while paused take effect; a
  // failure is only logged.
  if (auto r = register_hotkeys(app, copy); !r) log_fmt("[hotkeys] {}", r.error());
}

void on_main_window_destroyed(App app) {
  if (app.state.hotkeys_paused) resume_hotkeys(app);
}

void on_global_shortcut(App app, const Hotkey& pressed, bool is_press) {
  // Key releases are ignored; only presses act.
  if (!is_press) return;
  std::string snip = app.state.settings.with_locked([](Settings& s) { return s.snip_hotkey; });
  // The snip key is checked first, then the screenshot key; each setting is read under its own
  // lock and copied before parsing.
  if (denotes(snip, pressed)) {
    log_line("[hotkey] Screenshot area key pressed");
    start_snip_thread(app);
    return;
  }
  std::string screenshot = app.state.settings.with_locked([](Settings& s) { return s.screenshot_hotkey; });
  if (denotes(screenshot, pressed)) {
    log_line("[hotkey] Screenshot key pressed");
    // The screenshot runs on a detached thread so the shortcut callback returns at once.
    std::thread([app] { screenshot_thread(app); }).detach();
    return;
  }
  std::string squad_key = app.state.settings.with_locked([](Settings& s) { return s.squad_hotkey; });
  // Any other registered press saves a clip, a squad clip only when it matches the squad key.
  bool squad = denotes(squad_key, pressed);
  log_fmt("[hotkey] {} pressed", squad ? "Squad Clip key" : "Hotkey");
  spawn_save_clip_thread(app, squad);
}

void apply_autostart(App app, bool on) {
  // A failure to change start at login is only logged; the caller is not told.
  if (auto r = app.desktop.set_autostart(on); !r) log_fmt("[autostart] {}", r.error());
}

}  // namespace zembra
