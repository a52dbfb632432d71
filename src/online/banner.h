// The banner image of the user's public profile, set from a local JPG, PNG or WebP file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

inline constexpr std::uint64_t kMaxBannerBytes = 3'145'728;

// The content type a banner file's extension names ("image/jpeg", "image/png", "image/webp"); none for any
// other extension, or a name without one.
std::optional<std::string_view> banner_content_type(const std::filesystem::path& path);

// `upload_banner`: checks the file (its type by the extension, its size before a byte is read, then a JPEG, PNG or
// WebP signature at its start), asks the service
// for an upload address, sends the image there and confirms it; replies with the service's answer to the
// confirmation, the account as it now stands.
Result<json::Json> upload_banner(App app, const std::filesystem::path& path);

}  // namespace zembra
