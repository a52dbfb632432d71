#include "online/shot_upload.h"

#include "online/api.h"
#include "online/upload.h"

namespace zembra {

using json::Json;

Result<Share> upload_shot(const std::string& token, const ShotUpload& shot) {
  // The members in the order the service reads them.
  Json request = Json::object();
  request["game"] = json::optional_string(shot.game);
  request["height"] = shot.height;
  request["keep"] = shot.keep;
  request["size"] = shot.png.size();
  request["width"] = shot.width;
  Json reply = TRY(api_request("POST", "/api/shots", token, request, ReplyUse::Act));
  auto id = reply.is_object() ? reply.find("id") : reply.end();
  auto upload = reply.is_object() ? reply.find("upload") : reply.end();
  if (id == reply.end() || !id->is_string() || upload == reply.end() || !upload->is_string()) {
    return fail(std::string(kBadServerReply));
  }
  // The id goes into the path of the confirmation, which carries the login: it must stay one segment there.
  if (!path_id_allowed(id->get<std::string>())) return fail(std::string(kBadServerReply));

  http::Request put = upload_request(upload->get<std::string>(), "image/png");
  put.body = std::string(shot.png);
  auto response = TRY(send_upload(std::move(put)));
  if (response.status < 200 || response.status > 299) return fail(upload_failed_text(response));

  Json done = TRY(api_request("POST", "/api/shots/" + id->get<std::string>() + "/done", token, nullptr, ReplyUse::Act, kAfterUpload));
  return read_share(done);
}

}  // namespace zembra
