// Fetching a file of the share site into a folder so that it exists complete or not at all: the body goes into a
// hidden temporary file of its own (two downloads never share one) that takes its final name only once the whole
// body has arrived; a download that fails or breaks off leaves nothing behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "online/http_client.h"

namespace zembra {

// At most this many redirects are followed, each only to an address on the share site.
inline constexpr int kMaxRedirects = 5;

// Fetches `url` into `target`, replacing a file of that name once the whole body is there. The failure is
// the client's, the file system's or the share site's description ("the transfer was too slow" below the
// minimum rate of a large file). A body larger than `max_bytes` (when given) is abandoned.
Result<void> download_to_file(const std::string& url, const std::filesystem::path& target,
                              std::chrono::seconds stall_limit = http::kStallLimit,
                              std::optional<std::uint64_t> max_bytes = std::nullopt);

// Fetches `url` into `folder` under the first name of `name_for(1)`, `name_for(2)`, ... that nothing in the
// folder has when the download is complete; never replaces a file. Returns the path written. A body larger than
// `max_bytes` (when given) is abandoned.
Result<std::filesystem::path> download_to_new_file(const std::string& url, const std::filesystem::path& folder,
                                                   const std::function<std::string(int)>& name_for,
                                                   std::chrono::seconds stall_limit = http::kStallLimit,
                                                   std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace zembra
