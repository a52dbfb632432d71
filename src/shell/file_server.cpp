#include "shell/file_server.h"

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/random.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

std::string media_type(const fs::path& file) {
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  return "application/octet-stream";
}

// A range that starts at or past the end cannot be answered (the library would cut the connection instead).
bool ranges_satisfiable(const httplib::Request& req, std::uintmax_t size) {
  for (const auto& [first, last] : req.ranges) {
    if (first >= 0 && static_cast<std::uintmax_t>(first) >= size) return false;
    if (first < 0 && last == 0) return false;
  }
  return true;
}

class HttpFileServer : public FileServer {
 public:
  HttpFileServer(AssetScope& scope, std::string origin) : scope_(scope), token_(random_hex(16)) {
    origins_.push_back(std::move(origin));
    server_.Get(R"(/([0-9a-f]{32})(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    });
  }

  Result<void> listen() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return fail("the file server could not listen on 127.0.0.1");
    std::thread([this] { server_.listen_after_bind(); }).detach();
    return {};
  }

  std::string base_url() const override { return fmt::format("http://127.0.0.1:{}/{}", port_, token_); }
  int port() const override { return port_; }
  void allow_origin(std::string origin) override {
    std::lock_guard guard(mutex_);
    origins_.push_back(std::move(origin));
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != token_) {
      res.status = 404;
      return;
    }
    {
      std::string origin = req.get_header_value("Origin");
      std::lock_guard guard(mutex_);
      if (!origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) {
        res.set_header("Access-Control-Allow-Origin", origin);
      }
    }
    auto decision = scope_.check(fs::path(httplib::detail::decode_url(req.matches[2], false)));
    if (decision.verdict == AssetScope::Verdict::Outside) {
      res.status = 403;
      return;
    }
    std::error_code ec;
    auto size = decision.verdict == AssetScope::Verdict::Allowed ? fs::file_size(decision.file, ec) : 0;
    if (decision.verdict == AssetScope::Verdict::Missing || ec) {
      res.status = 404;
      return;
    }
    if (!ranges_satisfiable(req, size)) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    auto stream = std::make_shared<std::ifstream>(decision.file, std::ios::binary);
    if (!*stream) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content_provider(static_cast<size_t>(size), media_type(decision.file),
                             [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                               stream->clear();
                               stream->seekg(static_cast<std::streamoff>(offset));
                               stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               auto got = static_cast<size_t>(stream->gcount());
                               if (got == 0) return false;
                               return sink.write(buf.data(), got);
                             });
  }

  AssetScope& scope_;
  std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> origins_;
};

}  // namespace

Result<std::unique_ptr<FileServer>> FileServer::start(AssetScope& scope, std::string allowed_origin) {
  auto server = std::make_unique<HttpFileServer>(scope, std::move(allowed_origin));
  TRY_VOID(server->listen());
  return std::unique_ptr<FileServer>(std::move(server));
}

std::string file_url(const std::string& base_url, const fs::path& file) {
  std::string out = base_url;
  for (const auto& part : fs::absolute(file)) {
    if (part == "/") continue;
    out += "/" + httplib::detail::encode_query_param(part.string());
  }
  return out;
}

}  // namespace zembra
