// The microphones the settings screen can offer for `mic_device`.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace zembra {

struct MicInfo {
  std::string id;    // "pulse:" + the source's name
  std::string name;  // its description
  bool is_default = false;

  bool operator==(const MicInfo&) const = default;
};

// Every input device (monitors left out) in the server's order, the default one first. Never fails: no
// server or no device gives [].
std::vector<MicInfo> enumerate_mics();

// Stable: the default entry first, the others in their order.
void sort_mics_default_first(std::vector<MicInfo>& mics);

// {"id":...,"name":...,"default":...}
json::Json mic_info_json(const MicInfo& mic);

// The command `list_mics`: blocks for a round trip to the sound server; replies an array, never an error.
json::Json list_mics();

}  // namespace zembra
