// The administrators' commands: the user list, storage quotas, asking a user's app to update, and the open
// reports. The app decides nothing here: the service says who is an administrator, and its refusal comes back
// as the command's failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct AdminUser {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  std::uint64_t quota = 0;  // bytes
  std::uint64_t used = 0;   // bytes
  std::int64_t last_seen = 0;  // ms since 1970 (UTC)
  std::optional<std::string> app_version;
  std::optional<std::string> profile_url;
  bool update_sent = false;
  std::map<std::string, json::Json> extra;
};

Result<AdminUser> read_admin_user(const json::Json& value);
json::Json write_admin_user(const AdminUser& user);

Result<json::Json> admin_users(App app);
// PUT {"quota_gb": gb} with gb always written as a float (5 as 5.0).
Result<void> admin_set_quota(App app, const std::string& id, double gb);
Result<void> admin_force_update(App app, const std::string& id);
// The service's list, passed on unread.
Result<json::Json> admin_reports(App app);
Result<void> admin_keep_report(App app, const std::string& id);

}  // namespace zembra
