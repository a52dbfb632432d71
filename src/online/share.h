// A shared clip or screenshot as the service describes it (`Share`), and the commands that list the user's
// shares and act on a share: delete, react, report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct Share {
  std::string id;
  std::string kind = "clip";  // "shot" for a screenshot
  std::string url;            // the link
  std::string video;          // the shared video file; empty when the service names none
  std::optional<std::string> image;
  std::string title;
  std::optional<std::string> game;
  std::uint64_t size = 0;  // bytes
  std::optional<double> duration;  // seconds
  std::uint64_t views = 0;
  std::int64_t created = 0;
  std::optional<std::int64_t> expires;  // Unix milliseconds; none: kept forever
  bool already = false;                 // the same clip had been shared before
  // Every member the app does not know ("slug", "pinned", "reactions", ...), passed on unchanged; written in
  // byte order of the names.
  std::map<std::string, json::Json> extra;
};

// From a reply's JSON value; the failure is the JSON reader's description of the first problem.
Result<Share> read_share(const json::Json& value);
// The thirteen members in their order (absent optional members as null), then the extra ones.
json::Json share_json(const Share& share);
std::string write_share(const Share& share);

// `account_shares`: the user's shares as a JSON array of shares; one share the reader refuses fails the list.
Result<std::string> account_shares(App app);
// `delete_share`, `report_share`: the service's answer is not looked at.
Result<void> delete_share(App app, const std::string& id);
Result<void> report_share(App app, const std::string& id, const std::string& reason, const std::string& note);
// `react_share`: the share's new reaction state, as the service answers it.
Result<json::Json> react_share(App app, const std::string& id, const std::string& emoji);

// Whether a share id can stand as one segment of a service path: no "/", "?", "#", "%" or "\", no blanks or
// control characters, and not "." or "..", so that no id can point a request at another route.
bool share_id_allowed(std::string_view id);

}  // namespace zembra
