// What the game detection sees for the window in front, for the live tests and for a person at a real desktop:
//
//   games_probe            one JSON line: {"window":{...} or null,"app":{...} or null}
//   games_probe --watch    the same every 1.5 s (the tracker's period) until interrupted
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "common/json.h"
#include "games/detect_game.h"
#include "games/game_tracker.h"

namespace {

using zembra::json::Json;

Json rect_json(const zembra::display::Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

Json window_json(const std::optional<zembra::foreground::ForegroundWindow>& window) {
  if (!window) return nullptr;
  Json monitors = Json::array();
  for (const auto& m : window->monitors) monitors.push_back(rect_json(m));
  Json out = Json::object();
  out["pid"] = window->pid;
  out["title"] = window->title;
  out["frame"] = window->frame ? rect_json(*window->frame) : Json(nullptr);
  out["monitors"] = std::move(monitors);
  return out;
}

Json app_json(const std::optional<zembra::DetectedApp>& app) {
  if (!app) return nullptr;
  Json out = Json::object();
  out["name"] = app->name;
  out["exe_path"] = app->exe_path;
  out["pid"] = app->pid;
  out["is_game"] = app->is_game;
  return out;
}

void probe_once() {
  auto window = zembra::foreground::active_window();
  auto app = zembra::detect_game(window, zembra::DetectSources{{}, static_cast<std::uint32_t>(::getpid())});
  Json out = Json::object();
  out["window"] = window_json(window);
  out["app"] = app_json(app);
  std::printf("%s\n", zembra::json::dump_compact(out).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool watch = argc > 1 && std::strcmp(argv[1], "--watch") == 0;
  if (argc > 1 && !watch) {
    std::fprintf(stderr, "usage: games_probe [--watch]\n");
    return 2;
  }
  do {
    probe_once();
    if (watch) std::this_thread::sleep_for(zembra::kTrackerPeriod);
  } while (watch);
  return 0;
}
