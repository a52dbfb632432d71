/*
 * Tests the save notice from end to end. It covers the choice between an overlay toast, a desktop
 * notification and nothing, made from settings and the running processes; the toast's layout,
 * wrapping, timing and pixels, tested as pure functions; and real toasts on a private Xvfb
 * display. For the last, ScreenView opens its own xcb connection, finds toast windows by their
 * WM_CLASS and reads the root window's pixels. shown_toast waits for any earlier toast to go
 * before it shows a new one and reads it. desktop() prepares each display with a 30-pixel panel in
 * _NET_WORKAREA and, when asked, an Xft.dpi.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cmath>
#include <fstream>

#include "capture/capture_test_env.h"
#include "fakes/private_display.h"
#include "fakes/temp_dir.h"
#include "platform/linux/xcb_connection.h"
#include "platform/overlay.h"
#include "platform/processes.h"
#include "screen/overlay.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
namespace ow = overlay_window;
using namespace std::chrono_literals;
using testing::LogWatch;
using testing::PrivateDisplay;
using testing::TempDir;
using testing::wait_until;

// A /proc of our own: one folder per process with its cmdline (argv joined by NUL) and comm.
void add_process(const fs::path& root, int pid, std::string_view cmdline, std::string_view comm) {
  // Each pid gets a numbered folder. cmdline is written in binary so that its embedded NUL
  // separators survive.
  fs::path dir = root / std::to_string(pid);
  fs::create_directories(dir);
  std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
  std::ofstream(dir / "comm") << comm << "\n";
}

TEST(PopupPolicy, names_programs_by_argv0_else_by_kernel_name) {
  TempDir proc;
  using namespace std::string_view_literals;
  add_process(proc.path(), 1, "/usr/lib/systemd/systemd\0--user\0"sv, "systemd");
  add_process(proc.path(), 20, "Z:\\Riot Games\\VALORANT\\VALORANT-Win64-Shipping.exe\0-x\0"sv, "VALORANT-Win64-");
  add_process(proc.path(), 31, ""sv, "kworker/0:1");  // kernel threads have no argv
  add_process(proc.path(), 44, "wine64-preloader\0"sv, "wine64-preloade");
  fs::create_directories(proc / "self");  // not a process folder
  // Names come from argv0 with its directories stripped, backslash paths included, so the
  // shortened kernel name is used only where cmdline is empty. The non-numeric "self" folder adds
  // nothing.
  auto names = processes::executable_names({proc.path()});
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"VALORANT-Win64-Shipping.exe", "kworker/0:1", "systemd",
                                              "wine64-preloader"}));
  // A /proc root that does not exist makes the scan fail instead of returning an empty list.
  EXPECT_FALSE(processes::executable_names({proc / "missing"}));
}

TEST(PopupPolicy, follows_its_table) {
  struct Case {
    std::string_view what;
    bool save_popup;
    std::optional<bool> game_popup;
    std::optional<bool> game_sound;
    std::string clip_sound;
    std::optional<std::string> game;
    std::vector<std::string> running;  // none listed: the scan fails
    bool listable;
    PopupChoice expected;
  };
  const std::vector<std::string> faceit = {"bash", "FACEIT.exe"};
  // The rows pin down these rules. A game's own popup setting beats save_popup in both directions.
  // With a listed anti-cheat running, there is no popup when a sound would play, and a
  // notification when the clip sound or that game's sound is off. Process names match list entries
  // only as whole names. A failed scan counts as nothing running.
  const Case cases[] = {
      {"plain save", true, {}, {}, "chime", "Foo", {"bash"}, true, PopupChoice::Overlay},
      {"no game", true, {}, {}, "chime", std::nullopt, {"bash"}, true, PopupChoice::Overlay},
      {"game popup off, sound off too", true, false, false, "chime", "Foo", {"bash"}, true, PopupChoice::NoPopup},
      {"game popup off beats a running anti-cheat", true, false, {}, "off", "foo", faceit, true, PopupChoice::NoPopup},
      {"save_popup off", false, {}, {}, "chime", "Foo", {"bash"}, true, PopupChoice::Notification},
      {"save_popup off, no game", false, {}, {}, "chime", std::nullopt, {}, true, PopupChoice::Notification},
      {"game popup on beats save_popup off", false, true, {}, "chime", "FOO", {"bash"}, true, PopupChoice::Overlay},
      {"anti-cheat with sound", true, {}, {}, "chime", "Foo", faceit, true, PopupChoice::NoPopup},
      {"anti-cheat, clip sound off", true, {}, {}, "off", "Foo", faceit, true, PopupChoice::Notification},
      {"anti-cheat, the game's sound off", true, {}, false, "chime", "Foo", faceit, true, PopupChoice::Notification},
      {"anti-cheat, another game's sound off", true, {}, false, "chime", "Bar", faceit, true, PopupChoice::NoPopup},
      {"a name that only ends like an entry", true, {}, {}, "chime", "Foo", {"myfaceit.exe"}, true,
       PopupChoice::Overlay},
      {"a name that only starts like one", true, {}, {}, "chime", "Foo", {"faceit.exe.bak"}, true,
       PopupChoice::Overlay},
      {"every entry of the list", true, {}, {}, "chime", "Foo", {"League of Legends.exe"}, true, PopupChoice::NoPopup},
      {"processes cannot be listed", true, {}, {}, "chime", "Foo", {}, false, PopupChoice::Overlay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    Settings settings;
    settings.save_popup = c.save_popup;
    settings.clip_sound = c.clip_sound;
    // Only "Foo" has game settings. The lookup ignores case, so "foo" and "FOO" find them, while
    // "Bar" finds none, which keeps Foo's muted sound from applying to it.
    settings.game_settings["Foo"] = GameSettings{};
    settings.game_settings["Foo"].popup = c.game_popup;
    settings.game_settings["Foo"].sound = c.game_sound;
    // A failed scan is modelled as nullopt; rows that can be listed return their names.
    auto list = [&]() -> std::optional<std::vector<std::string>> {
      if (!c.listable) return std::nullopt;
      return c.running;
    };
    EXPECT_EQ(choose_popup(popup_flags(settings, c.game), list), c.expected);
  }
  // Each entry of the list, running on its own, is enough for NoPopup with default flags.
  for (std::string_view name : kNoPopupProcesses) {
    EXPECT_EQ(choose_popup({}, [&] { return std::optional(std::vector<std::string>{std::string(name)}); }),
              PopupChoice::NoPopup)
        << name;
  }
}

TEST(PopupPolicy, scans_only_when_the_answer_depends_on_it_and_logs_the_program) {
  int scans = 0;
  auto list = [&] {
    ++scans;
    return std::optional(std::vector<std::string>{"faceitclient.exe"});
  };
  // Neither of these two answers depends on processes, so the lister must not be called for them.
  EXPECT_EQ(choose_popup({.popup_on = false}, list), PopupChoice::Notification);
  EXPECT_EQ(choose_popup({.game_popup_off = true}, list), PopupChoice::NoPopup);
  EXPECT_EQ(scans, 0);
  LogWatch log;
  // Default flags leave the answer to the scan, which runs once and logs the program it found.
  EXPECT_EQ(choose_popup({}, list), PopupChoice::NoPopup);
  EXPECT_EQ(scans, 1);
  EXPECT_TRUE(log.contains("[clip] faceitclient.exe is running: no popup over the game")) << log.text();
}

TEST(PopupPolicy, reads_the_live_settings_and_processes) {
  testing::TestApp t;
  // Settings are changed under their lock, and popup_policy reads them live.
  t.state.settings.with_locked([](Settings& s) { s.save_popup = true; });
  EXPECT_EQ(popup_policy(t.app, std::nullopt), PopupChoice::Overlay);
  t.state.settings.with_locked([](Settings& s) { s.save_popup = false; });
  // "Foo" has no game settings here, so save_popup being off is enough to give a notification.
  EXPECT_EQ(popup_policy(t.app, std::string("Foo")), PopupChoice::Notification);
}

TEST(ToastLayout, has_the_sizes_of_its_scale) {
  struct Case {
    float dpi;
    int title_width;
    int body_width;
    bool body;
    int width, height, x, y, title_px, body_px, text_right, title_top;
  };
  // A work area below a 30-pixel panel on a 1280-wide screen, with the toast 20·s from its right
  // and top. At 96 DPI a 200-wide toast gets x = 1280 − 200 − 20 = 1060 and y = 30 + 20 = 50. At
  // 144 DPI it gets x = 1280 − 300 − 30 = 950 and y = 60.
  const ow::Rect area{0, 30, 1280, 660};
  // Width is the wider text plus 54·s, held between 200·s and 420·s. A title of 190 gives 244, a
  // title of 300 at scale 1.5 gives 381, and a title of 120 is raised to 200. In each row
  // text_right is width − 14·s. Without a body the height drops to 44·s and the title moves down
  // to 12·s.
  const Case cases[] = {
      // 96 DPI: 58 (44) high, 200 to 420 wide, title at (36, 10), fonts 14 and 13.
      {96, 120, 30, true, 200, 58, 1060, 50, 14, 13, 186, 10},
      {96, 190, 100, true, 244, 58, 1016, 50, 14, 13, 230, 10},
      {96, 900, 10, true, 420, 58, 840, 50, 14, 13, 406, 10},
      {96, 120, 0, false, 200, 44, 1060, 50, 14, 13, 186, 12},
      // 144 DPI: 87 (66) high, 300 to 630 wide, fonts 21 and 19.
      {144, 120, 30, true, 300, 87, 950, 60, 21, 19, 279, 15},
      {144, 300, 100, true, 381, 87, 869, 60, 21, 19, 360, 15},
      {144, 2000, 0, false, 630, 66, 620, 60, 21, 19, 609, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} dpi, widths {}/{}", c.dpi, c.title_width, c.body_width));
    // The resolution is passed as a scale, dpi / 96, which is 1 or 1.5 in these rows.
    ToastLayout l = toast_layout(c.dpi / 96.0f, area, c.title_width, c.body_width, c.body);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
    EXPECT_EQ(l.x, c.x);
    EXPECT_EQ(l.y, c.y);
    EXPECT_EQ(l.title_font.pixel_size, c.title_px);
    EXPECT_EQ(l.title_font.weight, 600);
    EXPECT_EQ(l.body_font.pixel_size, c.body_px);
    EXPECT_EQ(l.text_left, c.dpi == 96 ? 36 : 54);
    EXPECT_EQ(l.text_right, c.text_right);
    EXPECT_EQ(l.title_top, c.title_top);
    EXPECT_EQ(l.body_top, c.dpi == 96 ? 30 : 45);
  }
}

TEST(ToastLayout, a_body_on_more_lines_makes_the_toast_a_line_taller_for_each) {
  const ow::Rect area{0, 30, 1280, 660};
  struct Case {
    float dpi;
    int lines;
    int height, line_step;
  };
  // Height grows by line_step for each body line after the first: three lines at 96 DPI give 58 +
  // 2 × 17 = 92. At 144 DPI the step is 17 × 1.5 rounded to 26, so two lines give 87 + 26 = 113.
  const Case cases[] = {{96, 1, 58, 17}, {96, 3, 92, 17}, {96, 5, 126, 17}, {144, 2, 113, 26}, {144, 4, 165, 26}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} dpi, {} lines", c.dpi, c.lines));
    const float s = c.dpi / 96.0f;
    // A body 2000 pixels wide pins the width at 420·s.
    ToastLayout l = toast_layout(s, area, 120, 2000, c.lines);
    EXPECT_EQ(l.height, c.height);
    EXPECT_EQ(l.line_step, c.line_step);
    EXPECT_EQ(l.width, round_px(420.0f * s));
    EXPECT_EQ(l.y, 30 + round_px(20.0f * s));
    EXPECT_EQ(l.title_top, round_px(10.0f * s));
    EXPECT_EQ(l.body_top, round_px(30.0f * s));
  }
}

TEST(ToastBody, goes_on_over_lines_as_its_words_fit_and_never_loses_a_character) {
  // Every byte 7 pixels wide, lines of 70: ten bytes to a line.
  auto measure = [](std::string_view text) { return static_cast<int>(text.size()) * 7; };
  struct Case {
    std::string_view what;
    std::string_view body;
    std::vector<std::string> lines;
  };
  // A word longer than ten bytes is cut into ten-byte pieces after the words that fit. Six
  // two-byte characters make 12 bytes, so five fit a line of ten and the sixth goes on with " x".
  // Past four lines, everything left stays on the fifth.
  const Case cases[] = {
      {"nothing", "", {}},
      {"one line", "PNG", {"PNG"}},
      {"exactly a line", "storage is", {"storage is"}},
      {"words as they fit", "Your storage is full.", {"Your", "storage is", "full."}},
      {"runs of blanks are one gap", "a  b   c", {"a b c"}},
      {"a word wider than a line goes on in pieces", "Saved as Screenshot_2026-03-11_14-02-11.png",
       {"Saved as", "Screenshot", "_2026-03-1", "1_14-02-11", ".png"}},
      {"characters are never split", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 x",
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9 x"}},
      {"the fifth line takes the rest, to be cut when drawn", "aaaaaaa bbbbbbb ccccccc ddddddd eeeeeee fffffff g",
       {"aaaaaaa", "bbbbbbb", "ccccccc", "ddddddd", "eeeeeee fffffff g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(wrap_toast_body(c.body, 70, measure), c.lines);
  }
}

TEST(ToastPicture, holds_longer_for_each_line_more_to_read) {
  // The hold is 2600 ms for up to two body lines, plus 1500 ms for each line after that: three
  // lines give 4100 and five give 7100. toast_opacity(t, hold) then fades over 300 ms, so 150 ms
  // past the hold gives 127.
  EXPECT_EQ(toast_hold_ms(0), 2600);
  EXPECT_EQ(toast_hold_ms(2), 2600);
  EXPECT_EQ(toast_hold_ms(3), 4100);
  EXPECT_EQ(toast_hold_ms(5), 7100);
  EXPECT_EQ(toast_opacity(4000, 4100), 255);
  EXPECT_EQ(toast_opacity(4250, 4100), 127);
  EXPECT_EQ(toast_opacity(4400, 4100), 0);
}

// A pixel as four ints in the canvas's byte order, so that failures print readable values.
struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "(b " << p.b << ", g " << p.g << ", r " << p.r << ", a " << p.a << ")";
}

Bgra pixel(const ow::Canvas& c, int x, int y) {
  // Canvas bytes are rows of `width` pixels, four bytes each, with blue first.
  const std::uint8_t* p = &c.bgra[(static_cast<std::size_t>(y) * c.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

ow::Canvas dark_canvas(int w, int h) {
  ow::Canvas c{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // Every pixel is colour 22 with alpha left at zero, so any alpha the test sees must have been
  // set by shape_toast.
  for (std::size_t i = 0; i < c.bgra.size(); i += 4) c.bgra[i] = c.bgra[i + 1] = c.bgra[i + 2] = 22;
  return c;
}

TEST(ToastPicture, has_its_shape_border_dot_and_premultiplied_alpha) {
  ow::Canvas c = dark_canvas(200, 58);
  // Scale 1, the success form, with a body: a 200 × 58 toast.
  shape_toast(c, 1.0f, true, true);
  EXPECT_EQ(pixel(c, 0, 0), (Bgra{0, 0, 0, 0}));        // outside the rounded corner
  EXPECT_EQ(pixel(c, 199, 57), (Bgra{0, 0, 0, 0}));
  // The border is grey 51 and fully opaque.
  EXPECT_EQ(pixel(c, 100, 0), (Bgra{51, 51, 51, 255}));  // the one-pixel border
  EXPECT_EQ(pixel(c, 0, 29), (Bgra{51, 51, 51, 255}));
  EXPECT_EQ(pixel(c, 100, 40), (Bgra{22, 22, 22, 255}));
  EXPECT_EQ(pixel(c, 18, 19), (Bgra{94, 197, 34, 255}));  // the green dot around (18, 19.5)
  EXPECT_EQ(pixel(c, 17, 19), (Bgra{94, 197, 34, 255}));
  EXPECT_EQ(pixel(c, 12, 19), (Bgra{22, 22, 22, 255}));
  // The anti-aliased corner: partly covered and premultiplied (no channel above alpha).
  Bgra edge = pixel(c, 2, 2);
  EXPECT_GT(edge.a, 0);
  EXPECT_LT(edge.a, 255);
  EXPECT_LE(edge.b, edge.a);

  ow::Canvas failed = dark_canvas(300, 66);
  // Scale 1.5 with both flags false gives the failure form without a body. The dot moves to x 27
  // (18 × 1.5) and to mid-height, 33 of 66.
  shape_toast(failed, 1.5f, false, false);
  EXPECT_EQ(pixel(failed, 26, 32), (Bgra{68, 68, 239, 255}));  // the red dot at (27, 33), mid-height
  EXPECT_EQ(pixel(failed, 150, 0), (Bgra{51, 51, 51, 255}));   // a border 1.5 px wide
  // The second row is half covered by the 1.5-pixel border: 22 + (51 − 22) / 2 = 36.5, drawn as
  // 37.
  EXPECT_EQ(pixel(failed, 150, 1), (Bgra{37, 37, 37, 255}));
}

TEST(ToastPicture, fades_in_holds_and_fades_out) {
  // The toast fades in over 120 ms (60 ms gives 127), stays fully opaque until 2600 ms, then fades
  // out over 300 ms and reaches zero at 2900.
  const std::pair<std::int64_t, int> cases[] = {{0, 0},      {60, 127},   {119, 252},  {120, 255}, {1000, 255},
                                                {2600, 255}, {2750, 127}, {2899, 0},   {2900, 0},  {5000, 0}};
  for (const auto& [t, alpha] : cases) EXPECT_EQ(toast_opacity(t), alpha) << t;
  ow::Canvas c{1, 1, {200, 100, 50, 255}};
  std::vector<std::uint8_t> out;
  // Every channel, alpha included, is scaled by 128/255: 200 becomes 100, 100 becomes 50, 50
  // becomes 25 and 255 becomes 128.
  ow::fade_picture(c, 128, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{100, 50, 25, 128}));
}

TEST(ToastScreen, reads_the_font_resolution_and_the_work_area) {
  // xft_dpi finds the Xft.dpi line anywhere in a resource string, with a tab or a space after the
  // colon. A zero, a longer key or a missing line gives nullopt.
  EXPECT_EQ(ow::xft_dpi("Xft.dpi:\t144\n"), 144.0f);
  EXPECT_EQ(ow::xft_dpi("*customization:\t-color\nXft.antialias:\t1\nXft.dpi: 120.5\n"), 120.5f);
  EXPECT_EQ(ow::xft_dpi("Xft.dpi:\t0\n"), std::nullopt);
  EXPECT_EQ(ow::xft_dpi("Xft.dpis:\t144\n"), std::nullopt);
  EXPECT_EQ(ow::xft_dpi(""), std::nullopt);
  // The desktop's work area spans both monitors; the toast keeps to its monitor's part of it.
  EXPECT_EQ(ow::work_area_on({1920, 0, 1280, 1024}, {0, 30, 3200, 994}), (ow::Rect{1920, 30, 1280, 994}));
  EXPECT_EQ(ow::work_area_on({0, 0, 1920, 1080}, {0, 0, 1920, 1040}), (ow::Rect{0, 0, 1920, 1040}));
  // A monitor that lies outside the work area keeps its whole rectangle.
  EXPECT_EQ(ow::work_area_on({5000, 0, 100, 100}, {0, 0, 1920, 1040}), (ow::Rect{5000, 0, 100, 100}));
}

// ---- On a screen of its own ----

// How long a toast may take to come up on a busy machine (its thread loads the fonts first), and to go after its
// 2.9 s on the screen.
constexpr auto kToastComesUp = 15s;
constexpr auto kToastGoes = 15s;

// A toast window as read from the server: its id, its geometry on the root, and whether it is
// viewable.
struct ToastOnScreen {
  xcb_window_t window = 0;
  ow::Rect rect;
  bool viewable = false;
};

// The test display as the X server has it, read over a connection of the test's own: the toast windows (mapped
// or not) and the screen's pixels, taken as FFmpeg's screen grab takes them, from the root window.
class ScreenView {
 public:
  // A failed connection leaves root_ at zero, which ok() reports; the tests assert ok() before
  // they use the view.
  explicit ScreenView(const PrivateDisplay& display) : c_(xcb_connect(display.name().c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~ScreenView() { xcb_disconnect(c_); }
  ScreenView(const ScreenView&) = delete;
  ScreenView& operator=(const ScreenView&) = delete;

  bool ok() const { return root_ != 0; }

  std::vector<ToastOnScreen> toasts() const {
    std::vector<ToastOnScreen> found;
    // Only direct children of the root are searched, and a failed query yields no toasts.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      if (auto toast = toast_window(children[i])) found.push_back(*toast);
    }
    return found;
  }

  // The one toast, once it is mapped.
  std::optional<ToastOnScreen> shown_toast() const {
    auto all = toasts();
    // No toast, several toasts or an unmapped one all count as not shown yet, so callers keep
    // polling.
    if (all.size() != 1 || !all[0].viewable) return std::nullopt;
    return all[0];
  }

  bool still_shown(xcb_window_t window) const {
    auto toast = toast_window(window);
    return toast && toast->viewable;
  }

  // A plain window over `r`, and its end; the reads that follow on this connection come after either.
  xcb_window_t cover(const ow::Rect& r, std::uint32_t rgb) const {
    xcb_window_t window = xcb_generate_id(c_);
    // The values follow the order of the mask bits, background pixel before override-redirect.
    // Override-redirect lets the window map at once without any window-manager handling.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(r.x),
                      static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                      static_cast<std::uint16_t>(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    return window;
  }
  void uncover(xcb_window_t window) const { xcb_destroy_window(c_, window); }

  std::optional<ow::Canvas> grab(const ow::Rect& r) const {
    // The image is a Z-pixmap of all planes (~0) taken from the root, so whatever window shows
    // there, toast or cover, is what gets read.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(r.x),
                      static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                      static_cast<std::uint16_t>(r.height), ~0u),
        nullptr));
    if (!image) return std::nullopt;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    const auto bytes = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // Only 4 bytes per pixel is accepted; any other size returns nullopt instead of a canvas with
    // the wrong layout.
    if (bytes != static_cast<std::size_t>(r.width) * r.height * 4) return std::nullopt;
    return ow::Canvas{r.width, r.height, std::vector<std::uint8_t>(data, data + bytes)};
  }

 private:
  template <class T>
  using Reply = display::XcbReply<T>;

  std::optional<ToastOnScreen> toast_window(xcb_window_t window) const {
    // WM_CLASS holds an instance and a class, each ended by NUL. sizeof counts the final NUL, so
    // the property must match all 28 bytes.
    static constexpr char kClass[] = "ZembraOverlay\0ZembraOverlay";
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
    if (!name || std::string_view(static_cast<const char*>(xcb_get_property_value(name.get())),
                                  static_cast<std::size_t>(xcb_get_property_value_length(name.get()))) !=
                     std::string_view(kClass, sizeof kClass)) {
      return std::nullopt;
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    // A window that is gone between the queries gives no reply and is skipped.
    if (!attributes || !geometry) return std::nullopt;
    // Geometry is relative to the parent, here the root, so it is the window's screen position.
    return ToastOnScreen{window, {geometry->x, geometry->y, geometry->width, geometry->height},
                         attributes->map_state == XCB_MAP_STATE_VIEWABLE};
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Compares colour only: the alpha byte read from the screen is replaced with 255 before comparing.
Bgra colour(const ow::Canvas& c, int x, int y) {
  Bgra p = pixel(c, x, y);
  p.a = 255;
  return p;
}

std::optional<PrivateDisplay> desktop(int dpi) {
  // A fresh 1280 × 720 display; when it cannot start, the callers skip their tests.
  auto display = PrivateDisplay::start(1280, 720);
  if (!display) return std::nullopt;
  // A panel of 30 pixels at the top, as a window manager announces it.
  EXPECT_TRUE(
      display->run("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 30, 1280, 660"}));
  // At 96 DPI no Xft.dpi is set, and the toast is still expected at scale 1.
  if (dpi != 96) {
    EXPECT_TRUE(display->run("xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                                       fmt::format("Xft.dpi:\t{}\n", dpi)}));
  }
  return display;
}

struct ToastSeen {
  ow::Rect rect;
  ow::Canvas frame;  // the screen where the toast is, read while it showed
};

// Shows a toast, finds it in the top-right corner of the work area (below a 30-pixel panel), at the height and
// within the widths of scale `s`, and reads the screen there as soon as it shows. A reading only counts when the
// toast still showed after it; should a stalled machine let the toast end first, it is shown again.
// A body wider than the toast (`one_line_body` false) makes it taller by whole lines.
std::optional<ToastSeen> shown_toast(const ScreenView& view, std::string_view title, std::string_view body, bool ok,
                                     float s, bool one_line_body = true) {
  // Three tries. Each first waits until no toast is left from before, so the toast it finds is the
  // one just shown.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!wait_until([&] { return view.toasts().empty(); }, kToastGoes)) return std::nullopt;
    show_overlay(title, body, ok);
    std::optional<ToastOnScreen> toast;
    // Polls every 10 ms so that the screen is read as soon as the toast is mapped.
    if (!wait_until([&] { return (toast = view.shown_toast()).has_value(); }, kToastComesUp, 10ms)) return std::nullopt;
    auto frame = view.grab(toast->rect);
    if (!frame) return std::nullopt;
    // A frame read after the toast was unmapped could show the desktop instead, so it is dropped
    // and the toast is shown again.
    if (!view.still_shown(toast->window)) continue;
    const ow::Rect& r = toast->rect;
    if (one_line_body) {
      EXPECT_EQ(r.height, round_px((body.empty() ? 44.0f : 58.0f) * s));
    } else {
      EXPECT_GT(r.height, round_px(58.0f * s));
      // A taller toast differs from the one-line height by whole line steps of 17·s each.
      EXPECT_EQ((r.height - round_px(58.0f * s)) % round_px(17.0f * s), 0) << r.height;
    }
    EXPECT_GE(r.width, round_px(200.0f * s));
    EXPECT_LE(r.width, round_px(420.0f * s));
    // The right edge sits 20·s in from the screen's right, and the top sits 20·s below the
    // 30-pixel panel.
    EXPECT_EQ(r.x, 1280 - r.width - round_px(20.0f * s));
    EXPECT_EQ(r.y, 30 + round_px(20.0f * s));
    return ToastSeen{r, std::move(*frame)};
  }
  ADD_FAILURE() << "the toast ended each time before its picture was read";
  return std::nullopt;
}

// A toast's window shows its picture from the moment it is mapped, before the first frame of its fade; and when
// something covered it and went, the picture is back without the toast's thread drawing it again.
TEST(Toast, its_window_is_painted_from_the_moment_it_shows) {
  auto display = desktop(96);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  ScreenView view(*display);
  ASSERT_TRUE(view.ok());
  // Four bands: the window's plain background, were it ever shown, cannot pass for this.
  ow::Canvas picture{120, 40, std::vector<std::uint8_t>(120 * 40 * 4)};
  const Bgra bands[] = {{40, 200, 90, 255}, {220, 30, 30, 255}, {10, 10, 240, 255}, {255, 255, 255, 255}};
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const Bgra& b = bands[x / 30];
      std::uint8_t* p = &picture.bgra[(static_cast<std::size_t>(y) * picture.width + x) * 4];
      p[0] = static_cast<std::uint8_t>(b.b);
      p[1] = static_cast<std::uint8_t>(b.g);
      p[2] = static_cast<std::uint8_t>(b.r);
      p[3] = static_cast<std::uint8_t>(b.a);
    }
  }
  // Opened directly at (300, 200) with no layout, so its rectangle is the picture's own size at
  // that spot.
  auto window = ow::open_toast_window(300, 200, picture);
  ASSERT_TRUE(window) << window.error();
  std::optional<ToastOnScreen> toast;
  ASSERT_TRUE(wait_until([&] { return (toast = view.shown_toast()).has_value(); }, kToastComesUp, 10ms));
  EXPECT_EQ(toast->rect, (ow::Rect{300, 200, 120, 40}));
  auto same_picture = [&](const char* when) {
    auto frame = view.grab(toast->rect);
    ASSERT_TRUE(frame);
    // Checks every tenth column of the middle row, which is three columns per band.
    for (int x = 0; x < picture.width; x += 10) {
      EXPECT_EQ(colour(*frame, x, 20), pixel(picture, x, 20)) << when << ", at x " << x;
    }
  };
  same_picture("as soon as it shows");
  // The grey cover spans (250, 180) to (550, 280) and hides the whole toast, which spans (300,
  // 200) to (420, 240); 0x808080 reads back as 128 in each channel.
  xcb_window_t cover = view.cover({250, 180, 300, 100}, 0x808080);
  auto covered = view.grab(toast->rect);
  ASSERT_TRUE(covered);
  EXPECT_EQ(colour(*covered, 60, 20), (Bgra{128, 128, 128, 255}));
  // Once the cover is destroyed, the next check reads at once, so the picture must already be
  // back.
  view.uncover(cover);
  same_picture("after a window over it went");
}

TEST(Toast, shows_in_the_work_area_corner_with_its_colours_then_goes) {
  auto display = desktop(96);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  ScreenView view(*display);
  ASSERT_TRUE(view.ok());
  // Taken before the toast is shown, so the time measured at the end covers the whole 2.9 s, less
  // 100 ms of slack.
  auto shown = std::chrono::steady_clock::now();
  auto toast = shown_toast(view, "Screenshot saved", "PNG", true, 1.0f);
  ASSERT_TRUE(toast);
  const ow::Rect& r = toast->rect;
  const ow::Canvas& frame = toast->frame;
  EXPECT_EQ(r.height, 58);

  // No compositor runs here: the toast is drawn opaque, its cut-off corners black.
  EXPECT_EQ(colour(frame, 0, 0), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(colour(frame, r.width / 2, 0), (Bgra{51, 51, 51, 255}));
  EXPECT_EQ(colour(frame, 18, 19), (Bgra{94, 197, 34, 255}));
  EXPECT_EQ(colour(frame, r.width - 8, r.height - 8), (Bgra{22, 22, 22, 255}));
  // White title pixels in the title's band, grey body pixels in the body's.
  int white = 0;
  int grey = 0;
  // The title band is rows 10 to 27 and the body band is rows 30 to 49, each running from
  // text_left at 36 to text_right at width − 14.
  for (int y = 10; y < 28; ++y) {
    for (int x = 36; x < r.width - 14; ++x) white += colour(frame, x, y) == Bgra{255, 255, 255, 255};
  }
  for (int y = 30; y < 50; ++y) {
    for (int x = 36; x < r.width - 14; ++x) grey += colour(frame, x, y) == Bgra{163, 163, 163, 255};
  }
  EXPECT_GT(white, 20);
  EXPECT_GT(grey, 5);

  ASSERT_TRUE(wait_until([&] { return view.toasts().empty(); }, kToastGoes));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 2800ms);
}

TEST(Toast, follows_the_desktop_font_resolution) {
  auto display = desktop(144);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  ScreenView view(*display);
  ASSERT_TRUE(view.ok());
  auto toast = shown_toast(view, "Couldn't take screenshot", "", false, 1.5f);
  ASSERT_TRUE(toast);
  // At scale 1.5 with no body, the height is 44 × 1.5 = 66.
  EXPECT_EQ(toast->rect.height, 66);
  EXPECT_EQ(colour(toast->frame, 26, 32), (Bgra{68, 68, 239, 255}));  // red: the failure form
  ASSERT_TRUE(wait_until([&] { return view.toasts().empty(); }, kToastGoes));
}

// A file name that does not fit one line goes on over the next: the text is whole, not cut.
TEST(Toast, a_long_body_goes_on_over_more_lines) {
  auto display = desktop(96);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  ScreenView view(*display);
  ASSERT_TRUE(view.ok());
  auto toast = shown_toast(view, "Screenshot failed",
                           "Your storage is full. Saved as Screenshot 2026-03-11 14-02-11.png in ~/Videos/Zembra!/Screenshots",
                           false, 1.0f, false);
  ASSERT_TRUE(toast);
  const ow::Rect& r = toast->rect;
  // The long body makes the toast take its widest size, 420 at scale 1.
  EXPECT_EQ(r.width, 420);
  // Grey body pixels on every line.
  const int lines = (r.height - 58) / 17 + 1;
  for (int line = 0; line < lines; ++line) {
    int grey = 0;
    // Line n's text lies in the 15 rows starting at 30 + 17·n.
    for (int y = 30 + 17 * line; y < 30 + 17 * line + 15; ++y) {
      for (int x = 36; x < r.width - 14; ++x) grey += colour(toast->frame, x, y) == Bgra{163, 163, 163, 255};
    }
    EXPECT_GT(grey, 5) << "line " << line + 1 << " of " << lines;
  }
  ASSERT_TRUE(wait_until([&] { return view.toasts().empty(); }, kToastGoes));
}

TEST(Toast, a_newer_one_ends_the_older_one) {
  auto display = desktop(96);
  if (!display) GTEST_SKIP() << "Xvfb cannot be started";
  ScreenView view(*display);
  ASSERT_TRUE(view.ok());
  // An empty body gives a 44-pixel toast, so the two toasts can be told apart by their height.
  show_overlay("Clip saved", "", true);
  ASSERT_TRUE(wait_until([&] { return view.shown_toast().has_value(); }, kToastComesUp));
  std::this_thread::sleep_for(100ms);
  show_overlay("Clip saved", "Foo", true);
  // The one-line toast goes at its next frame; the two-line one stays.
  auto only_the_newer = [&] {
    auto all = view.toasts();
    return all.size() == 1 && all[0].viewable && all[0].rect.height == 58;
  };
  ASSERT_TRUE(wait_until(only_the_newer, kToastComesUp));
  // Half a second later, the older toast must not have come back, and the newer one must still be
  // there alone.
  std::this_thread::sleep_for(500ms);
  auto all = view.toasts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rect.height, 58);
  ASSERT_TRUE(wait_until([&] { return view.toasts().empty(); }, kToastGoes));
}

}  // namespace
}  // namespace zembra
