/*
 * Looks up front-end files in the embedded table by request path and inflates them with brotli on
 * each lookup, labelling each with a content type taken from its extension. A request path is
 * normalised, then tried under several names, with the entry page as the last fallback.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <string>

#include "common/text.h"

namespace zembra {

namespace {

// Linear scan; table paths carry a leading "/" that the comparison drops, so "index.html" matches
// "/index.html".
const AssetFile* find_file(std::string_view path) {
  for (std::size_t i = 0; i < kAssetFileCount; ++i) {
    if (std::string_view(kAssetFiles[i].path).substr(1) == path) return &kAssetFiles[i];
  }
  return nullptr;
}

std::optional<std::string> decompress(const AssetFile& file) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::size_t available_in = file.size;
  const uint8_t* next_in = file.data;
  BrotliDecoderResult result;
  // Decodes in 64 KiB rounds until the decoder stops asking for output room; truncated or corrupt
  // data ends in another result and gives nullopt.
  do {
    uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<Asset> lookup_asset(std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // A path that does not decode is looked up as it stands (and ends at the entry page).
  std::string path = text::percent_decode(request_path).value_or(std::string(request_path));
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Example: "/clips/?tab=2" becomes "clips" and tries clips, clips.html, clips/index.html, then
  // index.html. The first name found is returned, or nullopt if it fails to inflate, without
  // trying the names after it.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const AssetFile* file = find_file(candidate)) {
      auto bytes = decompress(*file);
      if (!bytes) return std::nullopt;
      return Asset{candidate, content_type_for(candidate), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace zembra
