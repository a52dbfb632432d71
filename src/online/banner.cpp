#include "online/banner.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/text.h"
#include "online/api.h"
#include "online/upload.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kTooLarge = "Banners can be up to 3 MB";
constexpr std::string_view kNotAnImage = "Use a JPG, PNG or WebP image";

// The image, refused by its size before it is read: a huge file never reaches memory.
Result<std::string> read_banner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(files::os_error(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxBannerBytes) return fail(std::string(kTooLarge));
  // Read with the limit too, for a file that grows between the look and the read.
  auto bytes = files::read_file(path, kMaxBannerBytes + 1);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() > kMaxBannerBytes) return fail(std::string(kTooLarge));
  return bytes;
}

// The file must be an image of one of the three kinds, whatever its name says: the service and every page that
// shows the banner take it for one.
bool has_image_signature(std::string_view bytes) {
  static constexpr std::string_view kJpeg = "\xFF\xD8\xFF";
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n";
  if (bytes.starts_with(kJpeg) || bytes.starts_with(kPng)) return true;
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

Result<Json> send_banner(const std::string& token, std::string bytes, std::string_view type) {
  Json request = Json::object();
  request["size"] = bytes.size();
  request["type"] = type;
  Json reply = TRY(api_request("POST", "/api/profile/banner", token, request, ReplyUse::Act));
  auto upload = reply.is_object() ? reply.find("upload") : reply.end();
  if (upload == reply.end() || !upload->is_string()) return fail(std::string(kBadServerReply));

  http::Request put = upload_request(upload->get<std::string>(), type);
  put.body = std::move(bytes);
  auto response = TRY(send_upload(std::move(put)));
  if (response.status < 200 || response.status > 299) return fail(upload_failed_text(response));
  return api_request("POST", "/api/profile/banner/done", token, nullptr, ReplyUse::Act, kAfterUpload);
}

}  // namespace

std::optional<std::string_view> banner_content_type(const fs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character (".png") has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (text::ascii_iequals(extension, "jpg") || text::ascii_iequals(extension, "jpeg")) return "image/jpeg";
  if (text::ascii_iequals(extension, "png")) return "image/png";
  if (text::ascii_iequals(extension, "webp")) return "image/webp";
  return std::nullopt;
}

Result<Json> upload_banner(App app, const fs::path& path) {
  auto type = banner_content_type(path);
  if (!type) return fail(std::string(kNotAnImage));
  std::string bytes = TRY(read_banner(path));
  if (!has_image_signature(bytes)) return fail(std::string(kNotAnImage));
  std::string token = TRY(require_token(app));
  auto reply = send_banner(token, std::move(bytes), *type);
  if (!reply) return fail(map_api_error(app, std::move(reply).error(), token));
  return reply;
}

}  // namespace zembra
