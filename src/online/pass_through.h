// account_api: a request to the service that no command of its own covers, with the login token. Only two
// things are guarded: the path stays inside the service's "/api/" tree, and the method is one of the four.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

// The checks in this order: the path ("Bad path"), the login ("Log in under Account first."), the method
// ("Unsupported method"). GET sends no body; the others send `body` (null for none). The reply is the
// service's JSON as read_api_reply gives it.
Result<json::Json> account_api(App app, std::string_view method, std::string_view path, const json::Json& body);

// At least "/api/", nothing above it (".."), and no blank or control character that could change what the
// request line says.
bool service_path_allowed(std::string_view path);

}  // namespace zembra
