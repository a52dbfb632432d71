// The service's side of an area screenshot's upload: a shot is announced with its size and picture size, the
// PNG is put at the address the service hands out, and the finished shot comes back as a share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "online/share.h"

namespace zembra {

struct ShotUpload {
  std::string_view png = {};
  std::uint32_t width = 0;  // from the PNG's header; 0 when it has none
  std::uint32_t height = 0;
  std::optional<std::string> game = {};
  bool keep = false;  // kept forever rather than for the account's days
};

// Uploads the shot for the logged-in user. The failure is the plain text of the step that failed; the caller
// passes it through map_api_error.
Result<Share> upload_shot(const std::string& token, const ShotUpload& shot);

}  // namespace zembra
