// The user's squad as the service describes it, and the squad panel's commands: show, create, join, leave and
// remove a member. The app keeps nothing of the squad: every command asks the service and hands its answer on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct SquadMember {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  bool online = false;
  bool you = false;
  bool owner = false;
  std::optional<std::string> profile_url;
  // Every member the app does not know (the front end reads a member's "color" here), in byte order of names.
  std::map<std::string, json::Json> extra;
};

struct Squad {
  std::string code;  // what others type to join
  bool owner = false;
  std::vector<SquadMember> members;
  std::uint32_t max = 0;
};

struct SquadReply {
  std::optional<Squad> squad;  // none outside a squad
};

Result<SquadMember> read_squad_member(const json::Json& value);
Result<Squad> read_squad(const json::Json& value);
Result<SquadReply> read_squad_reply(const json::Json& value);
// The squad with its members in their key order, or null.
json::Json write_squad(const std::optional<Squad>& squad);

// The commands; each waits for the service. Creating and joining wake the feed poller once the reply reads.
Result<json::Json> squad_get(App app);
Result<json::Json> squad_create(App app);
Result<json::Json> squad_join(App app, const std::string& code);
Result<void> squad_leave(App app);
Result<json::Json> squad_kick(App app, const std::string& id);

}  // namespace zembra
