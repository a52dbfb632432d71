#include "capture/audio_commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "core/settings_file.h"

namespace zembra {

namespace {

// Lock order: settings, then the volume table's write lock (only for the swap). The settings lock is held
// until the file is written, so two level changes cannot save out of order.
template <class Change>
Result<void> change_levels(App app, Change change) {
  auto settings = app.state.settings.lock();
  change(*settings);
  app.state.app_volumes->replace(app_volumes_from(*settings));
  return save_settings(app.state.data_dir, *settings);
}

}  // namespace

json::Json audio_app_json(const AudioApp& app) {
  json::Json j = json::Json::object();
  j["pid"] = app.pid;
  j["exe"] = app.exe;
  j["name"] = app.name;
  j["active"] = app.active;
  return j;
}

json::Json list_audio_apps() {
  json::Json out = json::Json::array();
  for (const auto& app : scan_audio_sessions()) out.push_back(audio_app_json(app));
  return out;
}

Result<void> set_app_volume(App app, std::optional<std::string> exe, float volume) {
  const float level = std::clamp(volume, 0.0f, 2.0f);
  return change_levels(app, [&](Settings& s) {
    if (exe) s.app_volumes.insert_or_assign(text::to_lower(*exe), level);
    else s.other_apps_volume = level;
  });
}

Result<void> reset_app_volume(App app, const std::string& exe) {
  return change_levels(app, [&](Settings& s) { s.app_volumes.erase(text::to_lower(exe)); });
}

}  // namespace zembra
