// Serves the files of the asset scope to the pages over a loopback HTTP listener: WebKitGTK's media player
// cannot read a custom scheme, so clip videos come from http://127.0.0.1:<port>/<token>/<path>, where the token is
// random per run. Byte ranges are answered (206, 416) so a video can seek.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/asset_scope.h"

namespace zembra {

class FileServer {
 public:
  static Result<std::unique_ptr<FileServer>> start(AssetScope& scope, std::string allowed_origin);
  virtual ~FileServer() = default;

  // "http://127.0.0.1:<port>/<token>"; a file's address is this followed by its absolute path, each component
  // percent-encoded.
  virtual std::string base_url() const = 0;
  virtual int port() const = 0;
  // The pages may load from here as well (the test bridge's origin).
  virtual void allow_origin(std::string origin) = 0;
};

std::string file_url(const std::string& base_url, const std::filesystem::path& file);

}  // namespace zembra
