// The front end, built into the program: a table of brotli-compressed files served from memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembra {

struct AssetFile {
  const char* path;  // "/index.html", "/assets/App-XXXXXXXX.js", ...
  const unsigned char* data;
  std::size_t size;
};

extern const AssetFile kAssetFiles[];
extern const std::size_t kAssetFileCount;
extern const char* const kScriptHashes[];  // "'sha256-...'", null-terminated

struct Asset {
  std::string path;  // the path that was found
  std::string content_type;
  std::string bytes;  // decompressed
};

// The file for a request path: the path itself (cut at "?" or "#", percent-decoded, one trailing "/"
// dropped, empty = "index.html"), then with ".html", then with "/index.html", then "index.html".
std::optional<Asset> lookup_asset(std::string_view request_path);

std::string content_type_for(std::string_view path);

}  // namespace zembra
