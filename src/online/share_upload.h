// Turning a clip into a link: the service is asked for a share (with a fingerprint of the file, so a clip it
// already holds is not sent again), then the thumbnail and the video are put at the addresses it hands out, the
// video streamed in chunks with "share-progress" events, and the finished share is confirmed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/app_state.h"
#include "online/http_client.h"
#include "online/share.h"

namespace zembra {

// What the service is told of the clip.
struct ShareClip {
  std::string title = {};  // the clip's name
  std::optional<std::string> game = {};
  double duration = 0.0;  // seconds; 0 when the library does not know it
  std::optional<std::string> moment = {};
};

struct ShareFiles {
  std::string progress_path = {};    // the clip's path as the page named it: the events carry it
  std::filesystem::path video = {};  // the file to upload: the clip, or its copy without the microphone
  std::optional<std::filesystem::path> thumbnail = {};
  // The folder the video must really lie in (links resolved); the video itself may not be a link.
  std::optional<std::filesystem::path> inside = {};
};

// The video's bytes are read and sent in pieces of at most this many.
inline constexpr std::size_t kUploadChunkBytes = 262'144;

// 32 lower-case hex digits: the 64-bit FNV-1a hash of the file's size (8 bytes, least significant first), its
// first MiB and, for a larger file, its last MiB (never overlapping the first), then the size. Reads at most
// 2 MiB whatever the size. A link is not followed.
Result<std::string> share_fingerprint(const std::filesystem::path& file);

// Uploads the clip for the logged-in user and confirms it; on success the link is logged and put on the
// clipboard. Every failure has passed through map_api_error. The caller counts the job.
Result<Share> upload_share(App app, const std::string& token, const ShareClip& clip, const ShareFiles& files,
                           std::chrono::seconds stall_limit = http::kStallLimit);

}  // namespace zembra
