#include "screen/snip.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "common/guarded.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "platform/desktop.h"

namespace zembra {

using json::Json;

namespace {

// SNIP_INFO and SNIP_IMAGE, each behind its own lock and never both held: a capture writes the picture first,
// then the facts; closing forgets the facts first, then the picture.
Guarded<std::optional<SnipInfo>>& snip_info_slot() {
  static auto* slot = new Guarded<std::optional<SnipInfo>>();
  return *slot;
}

Guarded<std::shared_ptr<const std::string>>& snip_image_slot() {
  static auto* slot = new Guarded<std::shared_ptr<const std::string>>();
  return *slot;
}

// One capture at a time: a key press while a grab is under way would otherwise grab again and open a second
// window, where it should only bring the one window forward.
std::atomic<bool>& capturing() {
  static std::atomic<bool> running{false};
  return running;
}

bool begin_capture() { return !capturing().exchange(true); }

void end_capture() { capturing().store(false); }

void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

std::optional<std::string> application_in_front() {
  if (auto name = foreground_app_name()) return name;
  return cached_current_game(last_foreground_app(), 10);
}

std::int64_t distance_squared(display::Point p, const display::MonitorRect& r) {
  auto axis = [](std::int64_t v, std::int64_t low, std::int64_t size) -> std::int64_t {
    if (v < low) return low - v;
    if (v >= low + size) return v - (low + size - 1);
    return 0;
  };
  std::int64_t dx = axis(p.x, r.x, r.width);
  std::int64_t dy = axis(p.y, r.y, r.height);
  return dx * dx + dy * dy;
}

Result<void> grab_and_open(App app, std::optional<std::string> game, bool can_upload) {
  auto facts = display::pointer_on_screen();
  if (!facts) return fail("no screen");
  auto monitors = display::list_monitors();
  auto monitor = monitors ? monitor_under(facts->pointer, *monitors) : std::nullopt;
  if (!monitor) return fail("no monitor");

  display::Rect grab = facts->screen;
  if (grab.width <= 0 || grab.height <= 0) grab = *monitor;
  const auto width = static_cast<std::uint32_t>(grab.width);
  const auto height = static_cast<std::uint32_t>(grab.height);
  const std::uint64_t size = snip_bmp_size(width, height);
  if (size > std::numeric_limits<std::uint32_t>::max()) return fail("Couldn't capture the screen");

  // The screen is read first, so the picture is the moment of the key press even when the window takes long
  // to build (the first time, the web engine is loaded with it).
  auto bmp = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(bmp->data()), bmp->size());
  write_snip_bmp_header(bytes.first<54>(), width, height);
  if (auto grabbed = display::grab_screen(grab, bytes.subspan(54)); !grabbed) {
    log_fmt("[snip] grab failed: {}", grabbed.error());
    return fail("Couldn't capture the screen");
  }
  snip_image_slot().set(bmp);

  // Hidden, over the grab; the page shows it once the picture is drawn. The facts come last: a window prepared
  // ahead of time takes its label in here, and its page starts when it hears "snip-start" or, when it began to
  // listen only after that, when it finds the facts there.
  if (auto opened = app.desktop.open_snip_window(grab, std::move(bmp)); !opened) {
    snip_image_slot().set(nullptr);
    return fail(opened.error());
  }
  SnipInfo info;
  info.game = std::move(game);
  info.focus = {monitor->x - grab.x, monitor->y - grab.y, monitor->width, monitor->height};
  info.width = grab.width;
  info.height = grab.height;
  info.origin = {grab.x, grab.y};
  info.can_upload = can_upload;
  snip_info_slot().set(info);
  app.desktop.emit("snip-start", "null");
  return {};
}

}  // namespace

std::uint64_t snip_bmp_size(std::uint32_t width, std::uint32_t height) {
  return 54 + std::uint64_t{width} * height * 4;
}

void write_snip_bmp_header(std::span<std::uint8_t, 54> out, std::uint32_t width, std::uint32_t height) {
  std::fill(out.begin(), out.end(), 0);
  out[0] = 'B';
  out[1] = 'M';
  put_u32(out, 2, static_cast<std::uint32_t>(snip_bmp_size(width, height)));
  put_u32(out, 10, 54);
  put_u32(out, 14, 40);
  put_u32(out, 18, width);
  put_u32(out, 22, static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)));
  put_u16(out, 26, 1);
  put_u16(out, 28, 32);
}

std::optional<display::Rect> monitor_under(display::Point point, std::span<const display::MonitorRect> monitors) {
  const display::MonitorRect* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& m : monitors) {
    std::int64_t d = distance_squared(point, m);
    if (!best || d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  return display::Rect{best->x, best->y, best->width, best->height};
}

void capture_snip(App app) {
  if (!begin_capture()) return;
  std::optional<std::string> game = application_in_front();
  bool logged_in = app.state.token.with_locked([](std::optional<std::string>& t) { return t.has_value(); });
  Result<void> outcome;
  if (!app.desktop.focus_window("snip")) outcome = grab_and_open(app, std::move(game), logged_in);
  end_capture();
  if (!outcome) {
    log_fmt("[snip] {}", outcome.error());
    app.desktop.notify("Couldn't take the screenshot", outcome.error());
  }
}

void start_snip_thread(App app) {
  std::thread([app] { capture_snip(app); }).detach();
}

std::optional<SnipInfo> current_snip_info() { return snip_info_slot().copy(); }

std::shared_ptr<const std::string> current_snip_image() { return snip_image_slot().copy(); }

void close_snip(App app) {
  app.desktop.destroy_window("snip");
  snip_info_slot().set(std::nullopt);
  snip_image_slot().set(nullptr);
  // Whoever took one area screenshot is likely to take another: the next window waits ready, hidden.
  app.desktop.prepare_snip_window();
}

Json snip_info_json(const std::optional<SnipInfo>& info) {
  if (!info) return nullptr;
  Json out = Json::object();
  out["width"] = info->width;
  out["height"] = info->height;
  out["game"] = info->game ? Json(*info->game) : Json(nullptr);
  out["can_upload"] = info->can_upload;
  out["focus"] = Json::array({info->focus.x, info->focus.y, info->focus.width, info->focus.height});
  return out;
}

Result<std::string> snip_image() {
  auto image = current_snip_image();
  if (!image) return fail("no screenshot");
  return *image;
}

void snip_show(App app) {
  auto info = current_snip_info();
  if (!info) return;
  app.desktop.show_window_over("snip", {info->origin.x, info->origin.y, info->width, info->height});
}

}  // namespace zembra
