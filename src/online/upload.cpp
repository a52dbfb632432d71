/*
 * Builds PUT requests for upload addresses and sends them, keeping only the first kKeptReplyBytes
 * of the reply; upload_failed_text cuts that down to 200 characters for the failure message.
 */
#include "online/upload.h"

#include "common/text.h"
#include "online/api.h"

namespace zembra {

namespace {

// Enough of a refusal's text for the first 200 characters, however wide they are.
constexpr std::size_t kKeptReplyBytes = 4096;

}  // namespace

http::Request upload_request(std::string url, std::string_view content_type, std::chrono::seconds stall_limit) {
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.push_back("Content-Type: " + std::string(content_type));
  request.stall_limit = stall_limit;
  request.reply_wait = http::kUploadReplyWait;
  return request;
}

Result<http::Response> send_upload(http::Request request) {
  std::string kept;
  request.on_body = [&kept](std::string_view chunk) {
    // The inner min keeps the subtraction from wrapping once 4096 bytes are kept: with 4000 kept,
    // a 200-byte chunk adds 96 bytes and later chunks add none.
    kept.append(chunk.substr(0, std::min(chunk.size(), kKeptReplyBytes - std::min(kept.size(), kKeptReplyBytes))));
    return true;
  };
  auto response = http::send(request);
  if (!response) return fail(send_failure_text(response.error()));
  response->body = std::move(kept);
  return std::move(*response);
}

std::string upload_failed_text(const http::Response& response) {
  std::string text = response.body_complete ? first_characters(response.body, 200) : std::string();
  return "Upload failed: " + text;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::u32string chars = text::to_utf32(text);
  // Counts code points, not bytes, so a two-byte UTF-8 letter counts as one character.
  if (chars.size() > count) chars.resize(count);
  return text::to_utf8(chars);
}

}  // namespace zembra
