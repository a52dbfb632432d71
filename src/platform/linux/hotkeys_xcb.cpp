/*
 * Registers global hotkeys as passive key grabs on the X root window and reports their presses and
 * releases. grab() turns a key name into a keysym and then a keycode. It grabs that keycode with
 * the hotkey's modifiers under all four Caps Lock and Num Lock combinations and records it in
 * grabs_ once all four are accepted. A detached thread started by the constructor blocks on the
 * connection's events and drops auto-repeat through KeyRepeatFilter. It then matches keycode and
 * modifiers against grabs_ and calls the handler. One mutex covers grabs_ and the grab requests,
 * which the registering thread and the event thread share.
 */
#include "platform/linux/hotkeys_xcb.h"
#include "platform/linux/key_repeat.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zembra {

namespace {

// Browser key names (as the settings hold them) to X keysym names.
std::string keysym_name(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"Space", "space"},          {"Enter", "Return"},          {"Tab", "Tab"},
      {"Escape", "Escape"},        {"Backspace", "BackSpace"},   {"Insert", "Insert"},
      {"Delete", "Delete"},        {"Home", "Home"},             {"End", "End"},
      {"PageUp", "Prior"},         {"PageDown", "Next"},         {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},       {"ArrowLeft", "Left"},        {"ArrowRight", "Right"},
      {"PrintScreen", "Print"},    {"Pause", "Pause"},           {"ScrollLock", "Scroll_Lock"},
      {"CapsLock", "Caps_Lock"},   {"NumLock", "Num_Lock"},      {"Minus", "minus"},
      {"Equal", "equal"},          {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},  {"Semicolon", "semicolon"},   {"Quote", "apostrophe"},
      {"Backquote", "grave"},      {"Comma", "comma"},           {"Period", "period"},
      {"Slash", "slash"},          {"NumpadAdd", "KP_Add"},      {"NumpadSubtract", "KP_Subtract"},
      {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"},
      {"NumpadEnter", "KP_Enter"}, {"ContextMenu", "Menu"},       {"Help", "Help"},
      {"MediaPlayPause", "XF86AudioPlay"}, {"MediaStop", "XF86AudioStop"},
      {"MediaTrackNext", "XF86AudioNext"}, {"MediaTrackPrevious", "XF86AudioPrev"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeMute", "XF86AudioMute"}, {"IntlBackslash", "less"}, {"Power", "XF86PowerOff"},
  };
  // A table hit wins first, so the longer Numpad names such as "NumpadAdd" never reach the Numpad
  // rule below.
  for (const auto& [ours, x] : kNames) {
    if (key == ours) return x;
  }
  // A single capital letter becomes the lowercase keysym name: "K" gives "k".
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  // Exactly seven characters starting with "Numpad" map to keypad names: "Numpad5" gives "KP_5".
  if (key.size() == 7 && key.starts_with("Numpad")) return std::string("KP_") + key[6];
  return key;  // "F8", "1"
}

// The two modifier bits grab() adds as extras and on_key() masks out.
constexpr uint16_t kLock = XCB_MOD_MASK_LOCK;
constexpr uint16_t kNumLock = XCB_MOD_MASK_2;

// Ctrl maps to Control, Alt to Mod1, Shift to Shift and Super to Mod4; e.g. Ctrl+Shift gives
// Control|Shift.
uint16_t modifier_mask(const Hotkey& h) {
  uint16_t mask = 0;
  if (h.ctrl) mask |= XCB_MOD_MASK_CONTROL;
  if (h.alt) mask |= XCB_MOD_MASK_1;
  if (h.shift) mask |= XCB_MOD_MASK_SHIFT;
  if (h.super) mask |= XCB_MOD_MASK_4;
  return mask;
}

class XcbGrabber : public HotkeyGrabber {
 public:
  XcbGrabber(xcb_connection_t* c, xcb_window_t root, Handler handler)
      : conn_(c), root_(root), symbols_(xcb_key_symbols_alloc(c)), handler_(std::move(handler)) {
    // The thread starts in the body, after every member is initialised, and is detached, so it
    // keeps using this object until the connection ends.
    std::thread([this] { loop(); }).detach();
  }

  Result<void> grab(const Hotkey& hotkey) override {
    std::lock_guard guard(mutex_);
    // Fails when X knows no keysym by that name.
    KeySym sym = XStringToKeysym(keysym_name(hotkey.key).c_str());
    if (sym == NoSymbol) return fail(fmt::format("\"{}\" is not a key on this system", hotkey.key));
    // The returned array is malloc'd and ends with XCB_NO_SYMBOL, so it is freed on every path;
    // when several keys carry the symbol, only the first keycode is grabbed.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, static_cast<xcb_keysym_t>(sym));
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
      free(codes);
      return fail(fmt::format("the keyboard has no \"{}\" key", hotkey.key));
    }
    xcb_keycode_t code = codes[0];
    free(codes);
    uint16_t mods = modifier_mask(hotkey);
    std::vector<xcb_void_cookie_t> cookies;
    // Caps Lock and Num Lock must not defeat the hotkey, so every combination of them is grabbed too.
    for (uint16_t extra : {uint16_t{0}, kLock, kNumLock, uint16_t(kLock | kNumLock)}) {
      // With owner_events set and asynchronous modes, the grab never freezes the keyboard or the
      // pointer.
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, mods | extra, code, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    // xcb_request_check waits for each reply; a combination another client already holds comes
    // back as an error, and each error is freed.
    bool refused = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        refused = true;
        free(error);
      }
    }
    // One refused combination undoes all four, so no partial grab is left; ungrabbing only touches
    // this client's grabs, and the flush sends the ungrabs at once.
    if (refused) {
      for (uint16_t extra : {uint16_t{0}, kLock, kNumLock, uint16_t(kLock | kNumLock)}) {
        xcb_ungrab_key(conn_, code, root_, mods | extra);
      }
      xcb_flush(conn_);
      return fail("another program already uses this key");
    }
    grabs_.push_back({code, mods, hotkey});
    return {};
  }

  void ungrab_all() override {
    std::lock_guard guard(mutex_);
    // Releases every key grab this connection holds on the root, whatever the modifiers, and
    // empties the list so no later event matches.
    xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
    xcb_flush(conn_);
    grabs_.clear();
  }

 private:
  struct Grab {
    xcb_keycode_t code;
    uint16_t mods;
    Hotkey hotkey;
  };

  void loop() {
    // A null event, returned when the connection fails, ends the loop and with it the thread.
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
      // The top bit marks events sent by another client, so it is masked off before the type is
      // compared.
      uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        on_key(*reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
      }
      free(event);
    }
  }

  void on_key(const xcb_key_press_event_t& key, bool pressed) {
    // A held key comes back over and over; only its first press counts.
    if (!pressed) {
      // Releases are recorded and then matched like presses, so the handler also learns when a
      // hold ends.
      repeats_.release(key.detail, key.time);
    } else if (!repeats_.press(key.detail, key.time)) {
      return;
    }
    // Only Control, Mod1, Shift and Mod4 are compared, so Caps Lock, Num Lock and other state bits
    // never prevent a match; e.g. a state of Control|Lock gives Control.
    uint16_t mods = key.state & ~(kLock | kNumLock) &
                    (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4);
    std::optional<Hotkey> matched;
    {
      std::lock_guard guard(mutex_);
      // Later entries overwrite earlier ones, so among duplicates the last match is reported.
      for (const auto& g : grabs_) {
        if (g.code == key.detail && g.mods == mods) matched = g.hotkey;
      }
    }
    // The handler runs after the lock is released, so it may call grab() or ungrab_all() without
    // deadlocking on the non-recursive mutex.
    if (matched) handler_(*matched, pressed);
  }

  // Guards grabs_ and the requests grab() and ungrab_all() send; on_key holds it only while
  // scanning grabs_.
  std::mutex mutex_;
  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
  Handler handler_;
  std::vector<Grab> grabs_;
  KeyRepeatFilter repeats_;  // only the event thread uses it
};

}  // namespace

// Connects to the display DISPLAY names and walks the setup's screen list to the screen it names;
// a broken connection is disconnected before the error is returned.
Result<HotkeyGrabber*> HotkeyGrabber::open(Handler handler) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return fail("global hotkeys need an X11 display");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  // Lives as long as the process.
  return static_cast<HotkeyGrabber*>(new XcbGrabber(conn, it.data->root, std::move(handler)));
}

}  // namespace zembra
