// The window in front through XCB: unlike Xlib, a request on a window that closed meanwhile answers with an
// error value instead of ending the process, and one connection serves every thread.
#include "platform/foreground.h"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/text.h"

namespace zembra::foreground {

namespace {

// A title longer than this many UTF-16 units is cut, as Windows' 256-unit title buffer cuts it.
constexpr std::size_t kMaxTitleUnits = 255;
// Enough bytes for 255 UTF-16 units in any encoding the title may use.
constexpr std::uint32_t kTitleWords = 256;

// Indexes both atoms and kAtomNames, so the order here must match the names. kAtomCount stays last
// because it sizes both arrays.
enum AtomIndex : std::size_t {
  kActiveWindow,
  kWindowType,
  kTypeDesktop,
  kTypeDock,
  kWmPid,
  kWmName,
  kUtf8String,
  kFrameExtents,
  kAtomCount,
};
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_ACTIVE_WINDOW", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_PID",        "_NET_WM_NAME",        "UTF8_STRING",                 "_NET_FRAME_EXTENTS",
};

// The state of one server connection: root window, screen size, interned atoms, extension support
// and host name. The destructor disconnects, and because holders keep a shared_ptr, a replaced
// connection stays open until the last one lets go.
struct Connection {
  xcb_connection_t* c = nullptr;
  std::string display;
  xcb_window_t root = 0;
  std::int32_t screen_width = 0;
  std::int32_t screen_height = 0;
  std::array<xcb_atom_t, kAtomCount> atoms{};
  bool has_res = false;    // XRes 1.2: which client owns a window, with its pid
  bool has_monitors = false;  // RandR 1.5: the monitor list
  // Compared with WM_CLIENT_MACHINE in declared_pid. It stays empty when the host name is unknown.
  std::string host;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

// XCB replies are malloc'd, so each is owned here and released with std::free.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  // An unset DISPLAY gives an empty name, which connection() treats as no server.
  return name ? name : "";
}

std::string local_host_name() {
  char name[256] = {};
  // One byte is held back so a name cut short by gethostname still ends in the zero from the
  // initializer.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Returns null on any failure, and conn's destructor then disconnects. xcb_connect yields a
// connection object even on failure, which is why the error is tested afterwards.
std::shared_ptr<Connection> open_connection(const std::string& display) {
  auto conn = std::make_shared<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(display.c_str(), &screen_number);
  conn->display = display;
  if (xcb_connection_has_error(conn->c)) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  // The screen number parsed from the display string selects the matching root. A number past the
  // last screen fails.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  conn->root = it.data->root;
  conn->screen_width = it.data->width_in_pixels;
  conn->screen_height = it.data->height_in_pixels;

  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    // only_if_exists is 0, so the server creates any missing atom. All requests go out before the
    // first reply is read.
    cookies[i] = xcb_intern_atom(conn->c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto reply = take(xcb_intern_atom_reply(conn->c, cookies[i], nullptr));
    if (!reply) return nullptr;
    conn->atoms[i] = reply->atom;
  }

  // The version is asked only of an extension the server reports, and a failed reply leaves the
  // feature off.
  if (xcb_get_extension_data(conn->c, &xcb_res_id)->present) {
    auto version = take(xcb_res_query_version_reply(conn->c, xcb_res_query_version(conn->c, 1, 2), nullptr));
    conn->has_res = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
  }
  if (xcb_get_extension_data(conn->c, &xcb_randr_id)->present) {
    auto version = take(xcb_randr_query_version_reply(conn->c, xcb_randr_query_version(conn->c, 1, 5), nullptr));
    conn->has_monitors = version && (version->major_version > 1 ||
                                     (version->major_version == 1 && version->minor_version >= 5));
  }
  conn->host = local_host_name();
  return conn;
}

// The shared connection, opened again when it broke or DISPLAY names another server.
std::shared_ptr<Connection> connection() {
  static std::mutex mutex;
  static std::shared_ptr<Connection> current;
  std::string display = display_name();
  if (display.empty()) return nullptr;
  std::lock_guard lock(mutex);
  // Reopens when there is no connection, the old one broke, or DISPLAY changed. A failed open
  // leaves current null, so the next call tries again.
  if (!current || xcb_connection_has_error(current->c) || current->display != display) {
    current = open_connection(display);
  }
  return current;
}

xcb_get_property_cookie_t get_property(const Connection& conn, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, std::uint32_t words) {
  // The length is in 32-bit units from offset 0, and the property is never deleted.
  return xcb_get_property(conn.c, 0, window, property, type, 0, words);
}

using PropertyReply = Reply<xcb_get_property_reply_t>;

PropertyReply property_reply(const Connection& conn, xcb_get_property_cookie_t cookie) {
  return take(xcb_get_property_reply(conn.c, cookie, nullptr));
}

std::string_view property_bytes(const PropertyReply& reply) {
  // An absent reply, an absent property or any other format all read as empty.
  if (!reply || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply.get())),
          static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

std::span<const std::uint32_t> property_words(const PropertyReply& reply) {
  if (!reply || reply->format != 32) return {};
  // The value length is in bytes, so dividing by 4 gives the word count.
  return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
          static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
}

std::string latin1_to_utf8(std::string_view s) {
  std::u32string chars(s.begin(), s.end());
  // Each Latin-1 byte is its own code point. Going through unsigned char keeps bytes from 0x80 up
  // positive, so 0xE9 becomes U+00E9 and not a negative value.
  for (auto& c : chars) c = static_cast<unsigned char>(c);
  return text::to_utf8(chars);
}

// _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1, or UTF-8 when typed so; compound text passes its ASCII).
std::string window_title(const Connection& conn, const PropertyReply& net_name, const PropertyReply& wm_name) {
  std::string title;
  if (auto bytes = property_bytes(net_name); !bytes.empty()) {
    title = text::lossy_utf8(bytes);
  } else if (auto raw = property_bytes(wm_name); !raw.empty()) {
    title = wm_name->type == conn.atoms[kUtf8String] ? text::lossy_utf8(raw) : latin1_to_utf8(raw);
  }
  // The title is cut to kMaxTitleUnits UTF-16 units after conversion, whichever property it came
  // from.
  return std::string(text::first_utf16_units(title, kMaxTitleUnits));
}

bool is_desktop_part(const Connection& conn, const PropertyReply& types) {
  // Any one DESKTOP or DOCK entry in the type list is enough.
  for (std::uint32_t type : property_words(types)) {
    if (type == conn.atoms[kTypeDesktop] || type == conn.atoms[kTypeDock]) return true;
  }
  return false;
}

// The pid of the client that created the window, as the server knows it: right inside containers and
// impossible for the window to misstate.
std::uint32_t server_pid(const Connection& conn, xcb_res_query_client_ids_cookie_t cookie) {
  auto reply = take(xcb_res_query_client_ids_reply(conn.c, cookie, nullptr));
  if (!reply) return 0;
  // The first id carrying a local pid with at least one value wins. Zero means the server gave
  // none.
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    return xcb_res_client_id_value_value(it.data)[0];
  }
  return 0;
}

// _NET_WM_PID, trusted only when the window says it runs on this machine.
std::uint32_t declared_pid(const Connection& conn, const PropertyReply& pid, const PropertyReply& machine) {
  auto words = property_words(pid);
  if (words.empty() || conn.host.empty()) return 0;
  std::string_view host = property_bytes(machine);
  while (!host.empty() && host.back() == '\0') host.remove_suffix(1);
  return host == conn.host ? words[0] : 0;
}

std::optional<display::Rect> frame_rect(const Connection& conn, xcb_get_geometry_cookie_t geometry_cookie,
                                     xcb_translate_coordinates_cookie_t origin_cookie, const PropertyReply& extents) {
  // A window closed meanwhile gives an error in place of either reply, and then no rectangle.
  auto geometry = take(xcb_get_geometry_reply(conn.c, geometry_cookie, nullptr));
  auto origin = take(xcb_translate_coordinates_reply(conn.c, origin_cookie, nullptr));
  if (!geometry || !origin) return std::nullopt;
  std::int32_t border = geometry->border_width;
  std::int32_t left = 0, right = 0, top = 0, bottom = 0;
  if (auto e = property_words(extents); e.size() >= 4) {
    left = static_cast<std::int32_t>(e[0]);
    right = static_cast<std::int32_t>(e[1]);
    top = static_cast<std::int32_t>(e[2]);
    bottom = static_cast<std::int32_t>(e[3]);
  }
  // translate_coordinates gives the window's inner origin in root coordinates, so the border and
  // the left and top extents are stepped back over. For origin (100,50), border 0, extents
  // 2,2,30,2 and an 800x600 window, this gives {98,20,804,632}.
  return display::Rect{origin->dst_x - border - left, origin->dst_y - border - top,
                    geometry->width + 2 * border + left + right, geometry->height + 2 * border + top + bottom};
}

std::vector<display::Rect> monitor_rects(const Connection& conn, std::optional<xcb_randr_get_monitors_cookie_t> cookie) {
  std::vector<display::Rect> out;
  if (cookie) {
    if (auto reply = take(xcb_randr_get_monitors_reply(conn.c, *cookie, nullptr))) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        out.push_back(display::Rect{it.data->x, it.data->y, it.data->width, it.data->height});
      }
    }
  }
  // Without RandR the screen is the one monitor.
  if (out.empty()) out.push_back(display::Rect{0, 0, conn.screen_width, conn.screen_height});
  return out;
}

}  // namespace

// Returns nothing when there is no connection or active window, or when that window is a desktop
// or dock. Otherwise it returns the pid (0 when unknown), title, frame and monitors.
std::optional<ForegroundWindow> active_window() {
  auto conn = connection();
  if (!conn) return std::nullopt;
  const auto& atoms = conn->atoms;
  auto active = property_reply(*conn, get_property(*conn, conn->root, atoms[kActiveWindow], XCB_ATOM_WINDOW, 1));
  auto active_words = property_words(active);
  // A missing property and a None window both mean nothing is in front.
  if (active_words.empty() || active_words[0] == XCB_WINDOW_NONE) return std::nullopt;
  xcb_window_t window = active_words[0];

  // Every question at once, then the answers: one round trip instead of ten.
  auto types = get_property(*conn, window, atoms[kWindowType], XCB_ATOM_ATOM, 32);
  std::optional<xcb_res_query_client_ids_cookie_t> owner;
  if (conn->has_res) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    // One spec naming this window and asking only for its local pid.
    owner = xcb_res_query_client_ids(conn->c, 1, &spec);
  }
  auto wm_pid = get_property(*conn, window, atoms[kWmPid], XCB_ATOM_CARDINAL, 1);
  auto machine = get_property(*conn, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 64);
  auto net_name = get_property(*conn, window, atoms[kWmName], atoms[kUtf8String], kTitleWords);
  auto wm_name = get_property(*conn, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleWords);
  auto geometry = xcb_get_geometry(conn->c, window);
  auto origin = xcb_translate_coordinates(conn->c, window, conn->root, 0, 0);
  auto extents = get_property(*conn, window, atoms[kFrameExtents], XCB_ATOM_CARDINAL, 4);
  std::optional<xcb_randr_get_monitors_cookie_t> monitors;
  // The last argument asks for active monitors only.
  if (conn->has_monitors) monitors = xcb_randr_get_monitors(conn->c, conn->root, 1);

  // Every reply is taken before the desktop check, so none is left waiting on the connection.
  auto types_reply = property_reply(*conn, types);
  std::uint32_t pid = owner ? server_pid(*conn, *owner) : 0;
  auto wm_pid_reply = property_reply(*conn, wm_pid);
  auto machine_reply = property_reply(*conn, machine);
  auto net_name_reply = property_reply(*conn, net_name);
  auto wm_name_reply = property_reply(*conn, wm_name);
  auto frame = frame_rect(*conn, geometry, origin, property_reply(*conn, extents));
  auto monitor_list = monitor_rects(*conn, monitors);

  if (is_desktop_part(*conn, types_reply)) return std::nullopt;
  // The server's pid is preferred, and the window's own claim is the fallback.
  if (pid == 0) pid = declared_pid(*conn, wm_pid_reply, machine_reply);
  // frame is empty when the window vanished between the requests, but the title and monitors are
  // still returned.
  return ForegroundWindow{pid, window_title(*conn, net_name_reply, wm_name_reply), frame, std::move(monitor_list)};
}

}  // namespace zembra::foreground
