// Serves the files of the asset scope to the pages over a loopback HTTP listener: WebKitGTK's media player
// cannot read a custom scheme, so clip videos come from http://127.0.0.1:<port>/<token>/<path>, where the token is
// random per run. Byte ranges are answered (206, 416) so a video can seek.
//
// Any local program can reach the port, so the server spends nothing on a request before its first line has
// shown the method (GET or HEAD) and the token; it never reads a body, bounds the request head, the time a
// request may take and the number of connections, and when it is full it drops the connection that has
// proven least (one that never showed the token before one that did), so idle clients cannot block playback.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/asset_scope.h"

namespace zembra {

struct FileServerLimits {
  std::size_t max_connections = 32;
  std::size_t max_head_bytes = 8192;  // the request line and headers together
  // From a connection's start (or the end of its last reply) to a complete request head.
  std::chrono::milliseconds request_time{10000};
  // A reply the client stops reading for this long is dropped (a player reconnects with a range).
  std::chrono::milliseconds stall_time{120000};
};

class FileServer {
 public:
  static Result<std::unique_ptr<FileServer>> start(AssetScope& scope, std::string allowed_origin,
                                                   FileServerLimits limits = {});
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
