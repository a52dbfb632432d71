/*
 * Lists the sound server's input devices for the settings screen, giving each the microphone id
 * prefix and marking the server's default, and turns that list into the JSON array the list_mics
 * command replies with.
 */
#include "capture/mic_list.h"

#include <algorithm>

#include "capture/microphone.h"
#include "platform/audio.h"

namespace zembra {

std::vector<MicInfo> enumerate_mics() {
  auto connection = audio::connect();
  // No connection to the server gives an empty list instead of an error.
  if (!connection) return {};
  std::optional<std::string> default_id;
  // A failed query and no default both leave default_id empty, so no entry is marked.
  if (auto d = audio::default_input(**connection); d && *d) default_id = std::string(kMicIdPrefix) + (*d)->raw_id;
  auto devices = audio::input_devices(**connection);
  if (!devices) return {};
  std::vector<MicInfo> mics;
  for (auto& device : *devices) {
    std::string id = std::string(kMicIdPrefix) + device.raw_id;
    bool is_default = default_id && *default_id == id;
    // A device without a description is listed under its server name.
    std::string name = device.name.empty() ? device.raw_id : std::move(device.name);
    mics.push_back(MicInfo{std::move(id), std::move(name), is_default});
  }
  sort_mics_default_first(mics);
  return mics;
}

void sort_mics_default_first(std::vector<MicInfo>& mics) {
  // True only for a default entry against a non-default one, so the stable sort keeps the server's
  // order everywhere else.
  std::stable_sort(mics.begin(), mics.end(),
                   [](const MicInfo& a, const MicInfo& b) { return a.is_default && !b.is_default; });
}

json::Json mic_info_json(const MicInfo& mic) {
  json::Json j = json::Json::object();
  j["id"] = mic.id;
  j["name"] = mic.name;
  j["default"] = mic.is_default;
  return j;
}

json::Json list_mics() {
  json::Json out = json::Json::array();
  for (const auto& mic : enumerate_mics()) out.push_back(mic_info_json(mic));
  return out;
}

}  // namespace zembra
