// Sending a file's bytes to an upload address that the service handed out (a share's video and thumbnail, a
// screenshot, a banner): a PUT with the app's user agent and connect time-out, no login token (the address
// itself is the permission), no total time-out (a large clip on a slow line takes as long as it takes), an end
// to a transfer that moves nothing for the stall limit while its bytes flow, and up to kUploadReplyWait for the
// reply once the whole body is sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "online/http_client.h"

namespace zembra {

// A PUT of a body to `url`, with its Content-Type. The caller adds the body: whole (`body`) or streamed
// (`read_body` with `upload_size`).
http::Request upload_request(std::string url, std::string_view content_type,
                             std::chrono::seconds stall_limit = http::kStallLimit);

// Sends the upload and gives the reply, of whose body only the start is kept. A request that got no reply
// fails with send_failure_text's sentence.
Result<http::Response> send_upload(http::Request request);

// "Upload failed: " and the first 200 characters of the reply's text (none when the body broke off).
std::string upload_failed_text(const http::Response& response);

// The first `count` characters of a text, invalid UTF-8 read as U+FFFD.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace zembra
