/*
 * Places, draws and shows toast windows on an X11 screen through XCB, with Pango and Cairo for the
 * text. toast_screen picks the monitor under the active window, narrows it to the desktop's work
 * area and reads the DPI. text_width and draw_text measure and render one line of text straight
 * into a Canvas's BGRA bytes. open_toast_window opens a connection for the toast and decides
 * whether it can be blended, which needs a 32-bit visual and a running compositor. It then has
 * XcbToastWindow upload the picture into a background pixmap and map an override-redirect,
 * click-through window. show_at later repaints that pixmap at a new opacity and raises the window,
 * and the destructor frees what create made.
 */
#include <cairo.h>
#include <pango/pangocairo.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/linux/xcb_connection.h"
#include "platform/overlay.h"

namespace zembra::overlay_window {

namespace {

// Each toast talks to the X server over a connection of its own, on its own thread.
using Connection = display::XcbScreen;
template <class T>
using Reply = display::XcbReply<T>;

// Interns the name; with only_if_exists set, a name the server does not know gives XCB_ATOM_NONE,
// as does a failed reply.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, only_if_exists, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The property's value as raw bytes (at most `max_bytes`), or none.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                    std::uint32_t max_bytes = 1 << 20) {
  // An atom that does not exist can name no property.
  if (name == XCB_ATOM_NONE) return std::nullopt;
  // The length is asked in 32-bit units, so the default of 1 MiB is 262144 units.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, max_bytes / 4), nullptr));
  // Type NONE means the property is absent; a property of another type comes back with no value,
  // which gives an empty string.
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  int length = xcb_get_property_value_length(reply.get());
  // A negative length is clamped to an empty value.
  return std::string(data, static_cast<std::size_t>(std::max(length, 0)));
}

std::vector<std::uint32_t> cardinals(const std::optional<std::string>& raw) {
  std::vector<std::uint32_t> out;
  if (!raw) return out;
  // Only whole 32-bit values are kept, e.g. 10 bytes give 2 values; memcpy copies them without
  // relying on the string's alignment.
  out.resize(raw->size() / 4);
  std::memcpy(out.data(), raw->data(), out.size() * 4);
  return out;
}

// A monitor's rectangle in root coordinates and whether RandR marks it primary.
struct Monitor {
  Rect rect;
  bool primary = false;
};

std::vector<Monitor> monitors(const Connection& x) {
  xcb_connection_t* c = x.connection.get();
  std::vector<Monitor> out;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (version && (version->major_version > 1 || version->minor_version >= 5)) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.screen->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        out.push_back({{it.data->x, it.data->y, it.data->width, it.data->height}, it.data->primary != 0});
      }
    }
  }
  // Without RandR monitors, or with none reported, the whole screen is one primary monitor, so the
  // list is never empty.
  if (out.empty()) out.push_back({{0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels}, true});
  return out;
}

// The active window's rectangle on the root window, when the window manager names one.
std::optional<Rect> active_window(const Connection& x) {
  xcb_connection_t* c = x.connection.get();
  // Reads a single window id of four bytes; an absent property or the id 0 gives no window.
  auto ids = cardinals(property(c, x.screen->root, atom(c, "_NET_ACTIVE_WINDOW", true), XCB_ATOM_WINDOW, 4));
  if (ids.empty() || ids[0] == XCB_WINDOW_NONE) return std::nullopt;
  xcb_window_t window = ids[0];
  // Geometry gives the size, but its position is relative to the parent, so the origin comes from
  // translating (0, 0) into root coordinates.
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x.screen->root, 0, 0), nullptr));
  // A window that vanished between the reads fails one of the replies.
  if (!geometry || !origin) return std::nullopt;
  return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

long overlap(const Rect& a, const Rect& b) {
  // Width and height of the intersection; e.g. a 1920×1080 monitor at 0,0 and a 400×300 window at
  // 1800,100 give 120 and 300, so 36000, with the product taken in long. Rectangles that only
  // touch or are apart give 0.
  long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The monitor showing most of the active window; else the primary one (an X server may name none: then the
// one at the origin, then the first).
Rect chosen_monitor(const std::vector<Monitor>& list, const std::optional<Rect>& window) {
  // Only a strictly larger overlap replaces the best, so on a tie the earlier monitor wins; a
  // window on no monitor falls through to the primary rule.
  if (window) {
    const Monitor* best = nullptr;
    long best_overlap = 0;
    for (const auto& m : list) {
      if (long o = overlap(m.rect, *window); o > best_overlap) {
        best = &m;
        best_overlap = o;
      }
    }
    if (best) return best->rect;
  }
  for (const auto& m : list) {
    if (m.primary) return m.rect;
  }
  for (const auto& m : list) {
    if (m.rect.x == 0 && m.rect.y == 0) return m.rect;
  }
  // The caller passes monitors(), which never returns an empty list, so front() exists.
  return list.front().rect;
}

std::optional<Rect> desktop_work_area(const Connection& x) {
  xcb_connection_t* c = x.connection.get();
  // _NET_WORKAREA holds four cardinals (x, y, width, height) per desktop; fewer than four means
  // there is no usable area.
  auto area = cardinals(property(c, x.screen->root, atom(c, "_NET_WORKAREA", true), XCB_ATOM_CARDINAL));
  if (area.size() < 4) return std::nullopt;
  auto desktop = cardinals(property(c, x.screen->root, atom(c, "_NET_CURRENT_DESKTOP", true), XCB_ATOM_CARDINAL, 4));
  // Without _NET_CURRENT_DESKTOP the first desktop's area is used.
  std::size_t index = desktop.empty() ? 0 : desktop[0];
  // An index past the list falls back to desktop 0; e.g. desktop 2 needs values 8 to 11, so with
  // only 8 values desktop 0 is used.
  if (index * 4 + 4 > area.size()) index = 0;
  const std::uint32_t* a = &area[index * 4];
  return Rect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3])};
}

// ---- Text ----

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectFree {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FontOptionsFree {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};

// The toast's face where it is installed, else the desktop's usual sans-serif faces.
constexpr const char* kFontFamilies = "Segoe UI Variable Text,Segoe UI,Inter,Cantarell,Noto Sans,DejaVu Sans,Sans";

// Makes a layout on the given Cairo context with grayscale antialiasing, slight hinting, the
// family list and a size of font.pixel_size pixels.
std::unique_ptr<PangoLayout, GObjectFree> text_layout(cairo_t* cr, std::string_view text, const Font& font) {
  std::unique_ptr<PangoLayout, GObjectFree> layout(pango_cairo_create_layout(cr));
  std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout.get()), options.get());
  // Font options set on the layout's context only take effect once the layout is told that the
  // context changed.
  pango_layout_context_changed(layout.get());
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> description(pango_font_description_new());
  pango_font_description_set_family(description.get(), kFontFamilies);
  // The size is absolute and in Pango units, so 14 pixels is 14 × PANGO_SCALE.
  pango_font_description_set_absolute_size(description.get(), font.pixel_size * PANGO_SCALE);
  // font.weight is passed on unchanged as a Pango weight number.
  pango_font_description_set_weight(description.get(), static_cast<PangoWeight>(font.weight));
  pango_layout_set_font_description(layout.get(), description.get());
  // One line, taken literally: a line break shows as a glyph, and markup characters are plain text.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  // The length is passed explicitly, so the view need not end in a NUL.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

// Owns a Cairo surface over borrowed pixel memory and a context on it; the context is declared
// last, so it is destroyed first.
struct CairoCanvas {
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface;
  std::unique_ptr<cairo_t, CairoFree> cr;
};

// Cairo's RGB24 is the canvas's own layout (blue, green, red, unused byte), so it draws straight into it.
CairoCanvas cairo_canvas(std::uint8_t* data, int width, int height) {
  CairoCanvas c;
  // Cairo draws into the caller's bytes rather than a copy, so data must outlive the canvas; the
  // stride is four bytes per pixel, e.g. 1600 for a canvas 400 pixels wide.
  c.surface.reset(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, width, height, width * 4));
  c.cr.reset(cairo_create(c.surface.get()));
  return c;
}

// ---- The window ----

xcb_visualtype_t* argb_visual(xcb_screen_t* screen) {
  // Returns the first TrueColor visual of depth 32, the kind that carries an alpha channel, or
  // null when the screen has none.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data;
    }
  }
  return nullptr;
}

bool compositor_runs(const Connection& x, int screen_number) {
  xcb_connection_t* c = x.connection.get();
  // A running compositing manager owns the _NET_WM_CM_S<screen> selection, e.g. _NET_WM_CM_S0 for
  // screen 0; an atom that was never interned means nobody ever claimed it.
  xcb_atom_t selection = atom(c, fmt::format("_NET_WM_CM_S{}", screen_number), true);
  if (selection == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

int screen_number_of_display() {
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  const char* name = std::getenv("DISPLAY");
  // Only the screen part is kept: ":0.1" gives 1, and an unset or unparsable DISPLAY gives 0; the
  // parsed host string is freed.
  if (name && xcb_parse_display(name, &host, &display, &screen)) std::free(host);
  return screen;
}

// Owns one toast's connection, its picture and the X resources made from them: colormap,
// background pixmap, graphics context and window; open_toast_window calls create() once before
// handing the window out.
class XcbToastWindow final : public ToastWindow {
 public:
  XcbToastWindow(Connection x, Canvas picture, bool blended)
      : x_(std::move(x)), picture_(std::move(picture)), blended_(blended) {}

  // Each id is freed only if it was made, and the flush sends the frees before x_ closes the
  // connection, which happens after this body.
  ~XcbToastWindow() override {
    xcb_connection_t* c = x_.connection.get();
    if (gc_) xcb_free_gc(c, gc_);
    if (window_) xcb_destroy_window(c, window_);
    if (background_) xcb_free_pixmap(c, background_);
    if (colormap_) xcb_free_colormap(c, colormap_);
    xcb_flush(c);
  }

  Result<void> create(int x, int y) {
    xcb_connection_t* c = x_.connection.get();
    xcb_screen_t* screen = x_.screen;
    std::uint8_t depth = screen->root_depth;
    xcb_visualid_t visual = screen->root_visual;
    // A 32-bit window needs a colormap for its own visual, since that visual differs from the
    // root's.
    if (blended_) {
      xcb_visualtype_t* argb = argb_visual(screen);
      depth = 32;
      visual = argb->visual_id;
      colormap_ = xcb_generate_id(c);
      xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, screen->root, visual);
    }
    // The picture is the window's background: the server paints it the moment the window is mapped, so nobody
    // ever sees the window before its first frame, and it repaints it wherever something covered it.
    const auto width = static_cast<std::uint16_t>(picture_.width);
    const auto height = static_cast<std::uint16_t>(picture_.height);
    background_ = xcb_generate_id(c);
    // The pixmap takes the window's depth so it can serve as the window's background.
    xcb_create_pixmap(c, depth, background_, screen->root, width, height);
    gc_ = xcb_generate_id(c);
    // The graphics context is made on the pixmap, the only drawable put_picture writes to.
    xcb_create_gc(c, gc_, background_, 0, nullptr);
    // Painted at opacity 0 before mapping: a blended toast appears fully transparent until show_at
    // sets its opacity, while an opaque one shows its picture as it is.
    paint_background(0);
    window_ = xcb_generate_id(c);
    // Override-redirect: the window manager neither places, decorates nor focuses it.
    std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    // Values follow the mask's bits in ascending order, as XCB requires, which is why the
    // colormap, the highest bit, is appended last. A border pixel is set because a window whose
    // visual differs from its parent's must have one.
    std::vector<std::uint32_t> values = {background_, 0, 1};
    if (blended_) {
      mask |= XCB_CW_COLORMAP;
      values.push_back(colormap_);
    }
    xcb_void_cookie_t made = xcb_create_window_checked(
        c, depth, window_, screen->root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), width, height, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values.data());
    // The checked request waits for the server's answer; on error window_ is cleared so the
    // destructor never destroys an id that was not created, and the wrapper frees the error.
    if (Reply<xcb_generic_error_t> error{xcb_request_check(c, made)}) {
      window_ = 0;
      return fail(fmt::format("the toast window could not be created (X error {})", error->error_code));
    }
    // Class, hints, type and input shape are set before mapping, so the window never appears
    // without them.
    describe_window();
    let_clicks_through();
    xcb_map_window(c, window_);
    xcb_flush(c);
    return {};
  }

  void show_at(std::uint8_t opacity) override {
    xcb_connection_t* c = x_.connection.get();
    // Reads and frees whatever events or errors have queued on this connection, so they do not
    // build up over the toast's life.
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
    }
    // Without a compositor the alpha means nothing on screen, so the picture stays as it is.
    if (blended_ && opacity != shown_opacity_) {
      paint_background(opacity);
      // A zero width and height clear to the window's edges, so the server redraws the whole
      // window from the new background.
      xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
    }
    // Above whatever was raised since (a game going full screen).
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
  }

 private:
  void describe_window() {
    xcb_connection_t* c = x_.connection.get();
    // WM_CLASS is the instance name followed by the class name, each ending in a NUL; sizeof
    // counts the final NUL too.
    static constexpr char kClass[] = "ZembraOverlay\0ZembraOverlay";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                        kClass);
    // WM_HINTS with the input flag set and input false: never give this window the keyboard.
    const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    // Interned if missing, so the type is set even on a server that never used the name before.
    xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE");
    xcb_atom_t notification = atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, type, XCB_ATOM_ATOM, 32, 1, &notification);
  }

  // An empty input shape: every click goes to the window below.
  void let_clicks_through() {
    xcb_connection_t* c = x_.connection.get();
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    // SetWindowShapeRegion needs XFixes 2; without it the window keeps taking clicks.
    if (!version || version->major_version < 2) return;
    xcb_xfixes_region_t region = xcb_generate_id(c);
    // A region with no rectangles is empty; it can be destroyed right after use, since the window
    // keeps its own shape.
    xcb_xfixes_create_region(c, region, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c, window_, XCB_SHAPE_SK_INPUT, 0, 0, region);
    xcb_xfixes_destroy_region(c, region);
  }

  // The picture at `opacity` into the background; opaque where no compositor blends it.
  void paint_background(std::uint8_t opacity) {
    // An opaque toast sends the picture's bytes as they are; a blended one reuses faded_ for the
    // faded copy.
    const std::vector<std::uint8_t>* pixels = &picture_.bgra;
    if (blended_) {
      fade_picture(picture_, opacity, faded_);
      pixels = &faded_;
    }
    put_picture(*pixels);
    // Remembered so show_at repaints only when the opacity changes.
    shown_opacity_ = opacity;
  }

  // In bands of rows, each within the server's largest request.
  void put_picture(const std::vector<std::uint8_t>& pixels) {
    xcb_connection_t* c = x_.connection.get();
    std::size_t row_bytes = static_cast<std::size_t>(picture_.width) * 4;
    // The maximum request length is in 4-byte units, and 64 bytes are kept for the request header.
    // E.g. 65535 units leave 262076 bytes, so rows of 1600 bytes (400 pixels) go 163 to a request.
    std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    // At least one row per request, even when a single row exceeds the limit.
    int rows_per_put = std::max<int>(1, static_cast<int>(max_bytes / row_bytes));
    // Matches the depth the pixmap was created with in create().
    std::uint8_t depth = blended_ ? 32 : x_.screen->root_depth;
    for (int row = 0; row < picture_.height; row += rows_per_put) {
      // The last band takes the remaining rows; e.g. 400 rows at 163 per request go as 163, 163
      // and 74.
      int rows = std::min(rows_per_put, picture_.height - row);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, background_, gc_, static_cast<std::uint16_t>(picture_.width),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(row), 0, depth,
                    static_cast<std::uint32_t>(row_bytes * rows), pixels.data() + row_bytes * row);
    }
  }

  Connection x_;
  Canvas picture_;
  bool blended_;
  // Scratch buffer for the faded picture, kept between repaints.
  std::vector<std::uint8_t> faded_;
  // Zero means not created; the destructor frees only the ids that are not zero.
  xcb_window_t window_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_pixmap_t background_ = 0;
  xcb_gcontext_t gc_ = 0;
  // The opacity the background was last painted at; it starts at 0, which matches create()'s first
  // paint.
  std::uint8_t shown_opacity_ = 0;
};

}  // namespace

Result<ToastScreen> toast_screen() {
  // Uses a short connection of its own, closed when x goes out of scope.
  Connection x = TRY(display::connect_screen());
  xcb_connection_t* c = x.connection.get();
  Rect monitor = chosen_monitor(monitors(x), active_window(x));
  ToastScreen out;
  auto area = desktop_work_area(x);
  // With a work area, the monitor is combined with it by work_area_on; without one, the whole
  // monitor is used.
  out.work_area = area ? work_area_on(monitor, *area) : monitor;
  auto resources = property(c, x.screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
  // The DPI is taken by xft_dpi from the RESOURCE_MANAGER string, and is 96 when the property or
  // the value is missing.
  out.dpi = resources ? xft_dpi(*resources).value_or(96.0f) : 96.0f;
  return out;
}

int text_width(std::string_view text, const Font& font) {
  // Empty text is 0 wide without touching Cairo.
  if (text.empty()) return 0;
  std::uint8_t pixel[4] = {};
  // Measuring needs only a layout, so a one-pixel scratch surface on the stack is enough.
  CairoCanvas canvas = cairo_canvas(pixel, 1, 1);
  auto layout = text_layout(canvas.cr.get(), text, font);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout.get(), &width, &height);
  return width;
}

void draw_text(Canvas& canvas, std::string_view text, const Font& font, Rgb colour, int left, int top, int right) {
  // Nothing is drawn for empty text or a span with no width.
  if (text.empty() || right <= left) return;
  CairoCanvas target = cairo_canvas(canvas.bgra.data(), canvas.width, canvas.height);
  auto layout = text_layout(target.cr.get(), text, font);
  // The span bounds the line in Pango units, and longer text is cut with an ellipsis at its end.
  pango_layout_set_width(layout.get(), (right - left) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  // Cairo colour channels run from 0 to 1, so a channel of 255 maps to 1.0.
  cairo_set_source_rgb(target.cr.get(), colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
  // The layout's top-left corner goes to (left, top).
  cairo_move_to(target.cr.get(), left, top);
  pango_cairo_show_layout(target.cr.get(), layout.get());
  // Makes sure Cairo's drawing has reached the canvas bytes before the surface is destroyed.
  cairo_surface_flush(target.surface.get());
}

Result<std::unique_ptr<ToastWindow>> open_toast_window(int x, int y, Canvas picture) {
  // A toast with no size is rejected before any connection is opened.
  if (picture.width <= 0 || picture.height <= 0) return fail("the toast has no size");
  // The compositor check needs the screen number, so it is read from DISPLAY first.
  int screen_number = screen_number_of_display();
  Connection connection = TRY(display::connect_screen());
  // Blended only when the screen has a 32-bit visual and a compositor runs; otherwise the alpha
  // would show nowhere.
  bool blended = argb_visual(connection.screen) != nullptr && compositor_runs(connection, screen_number);
  auto window = std::make_unique<XcbToastWindow>(std::move(connection), std::move(picture), blended);
  // On failure the window object is destroyed here, which frees whatever create() had already
  // made.
  TRY_VOID(window->create(x, y));
  return std::unique_ptr<ToastWindow>(std::move(window));
}

}  // namespace zembra::overlay_window
