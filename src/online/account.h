// The signed-in account as the service describes it (`Me`), and the account commands of the front end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct Me {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  std::uint64_t quota = 0;  // bytes of sharing storage
  std::uint64_t used = 0;
  bool admin = false;
  std::uint32_t open_reports = 0;
  std::uint32_t keep_days = 0;
  std::uint64_t max_clip = 0;  // bytes
  std::optional<std::string> contact;
  bool discord = false;
  bool google = false;
  bool google_available = false;
  std::optional<std::string> handle;
  std::optional<std::string> profile_url;
  bool profile_hidden = false;
  bool playtime_hidden = false;
  // Every member the app does not know, passed on unchanged; written in byte order of the names.
  std::map<std::string, json::Json> extra;
};

// From a reply's JSON object; the failure is the JSON reader's description of the first problem.
Result<Me> read_me(const json::Json& value);
// A reply's value read as a `Me`, or the reply's failure.
Result<Me> me_from_reply(Result<json::Json> reply);
// The seventeen members in their order (an absent text as null), then the extra ones.
json::Json write_me(const Me& me);

// The commands. Each waits for the service, so each runs on a blocking-pool thread.
// The account, or null while logged out (and after an expired login).
Result<json::Json> account_me(App app);
// Forgets the login here first, then tells the service; never fails.
void account_logout(App app);
Result<json::Json> account_unlink(App app, const std::string& provider);
// Whether the service offers Google sign-in: false on any failure, and after 10 s without an answer.
bool account_google_available();
Result<void> delete_account(App app);
Result<json::Json> account_set_profile(App app, const json::Json& patch);

}  // namespace zembra
