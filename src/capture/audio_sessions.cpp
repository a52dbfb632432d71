/*
 * Turns the sound server's playback streams into the list of applications with sound.
 * list_audio_apps lists the streams and takes their owner pids. It reads only those processes'
 * ancestors into a parent table and drops streams of this process's own tree. build_apps then
 * merges owners by lower-cased executable name, climbs each to its topmost ancestor of the same
 * executable, and sorts. scan_audio_sessions turns a failed connection or listing into an empty
 * list, and the last three functions pass straight to the process helpers.
 */
#include "capture/audio_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "common/text.h"
#include "platform/processes.h"

namespace zembra {

namespace {

std::string exe_of(std::string_view path) { return text::to_lower(path_file_name(path)); }

}  // namespace

// Climbs parent links from `pid` until it meets `root`. A missing entry or a parent of 0 means
// `pid` is outside the tree. Example: with 30→20 and 20→10, root 10 gives true; root 5 climbs to
// 10, finds no entry and gives false.
bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentTable& parents) {
  std::unordered_set<std::uint32_t> visited;
  while (pid != root) {
    auto it = parents.find(pid);
    // The visited set is filled before each step up, so a loop such as 5→6→5 stops at the second
    // visit of 5 instead of climbing forever.
    if (it == parents.end() || it->second == 0 || !visited.insert(pid).second) return false;
    pid = it->second;
  }
  return true;
}

std::vector<std::uint32_t> stream_owner_pids(std::span<const audio::PlaybackStream> streams) {
  std::vector<std::uint32_t> pids;
  for (const auto& stream : streams) {
    auto pid = text::parse_u32(stream.process_id);
    if (pid && *pid != 0) pids.push_back(*pid);
  }
  return pids;
}

std::vector<SessionOwner> session_owners(std::span<const audio::PlaybackStream> streams, std::uint32_t own_pid,
                                         const ParentTable& parents) {
  std::vector<SessionOwner> owners;
  for (const auto& stream : streams) {
    auto pid = text::parse_u32(stream.process_id);
    if (!pid || *pid == 0 || in_process_tree(*pid, own_pid, parents)) continue;
    auto it = std::find_if(owners.begin(), owners.end(), [&](const SessionOwner& o) { return o.pid == *pid; });
    // A further stream of an owner already seen only ORs in its playing state, so one uncorked
    // stream is enough to make the owner active.
    if (it != owners.end()) it->active = it->active || !stream.corked;
    else owners.push_back(SessionOwner{*pid, !stream.corked});
  }
  return owners;
}

std::vector<AudioApp> build_apps(std::span<const SessionOwner> owners, const std::optional<ParentTable>& parents,
                                 const ImagePathFn& image_path) {
  std::vector<AudioApp> apps;
  for (const auto& owner : owners) {
    auto path = image_path(owner.pid);
    if (!path) continue;
    std::string exe = exe_of(*path);
    // A later owner of an executable already listed only adds its activity; its pid is never used,
    // so the first owner processed decides what is captured.
    auto same = std::find_if(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.exe == exe; });
    if (same != apps.end()) {
      same->active = same->active || owner.active;
      continue;
    }
    // A multi-process application is captured once, through its topmost process of the same executable.
    std::uint32_t candidate = owner.pid;
    if (parents) {
      std::unordered_set<std::uint32_t> visited;
      while (true) {
        auto it = parents->find(candidate);
        if (it == parents->end() || it->second == 0) break;
        std::uint32_t parent = it->second;
        // Checking the parent against the visited set ends the climb on a loop in the table.
        if (!visited.insert(parent).second) break;
        auto parent_path = image_path(parent);
        // The climb stops at the first parent whose image cannot be read or whose executable
        // differs. Example: game.exe 40 under game.exe 30 under launcher 20 gives pid 30.
        if (!parent_path || exe_of(*parent_path) != exe) break;
        candidate = parent;
      }
    }
    // The display name comes from the first owner's own path, not from the climbed ancestor's.
    apps.push_back(AudioApp{candidate, std::move(exe), file_description(*path), owner.active});
  }
  sort_apps(apps);
  return apps;
}

void sort_apps(std::vector<AudioApp>& apps) {
  std::vector<std::pair<std::string, AudioApp>> keyed;
  keyed.reserve(apps.size());
  // Each name is lower-cased once here, not again in every comparison.
  for (auto& a : apps) keyed.emplace_back(text::to_lower(a.name), std::move(a));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    // When activity differs, the active entry sorts first because `x` sorts first exactly when `x`
    // is the active one.
    if (x.second.active != y.second.active) return x.second.active;
    return x.first < y.first;  // byte order; a prefix sorts first
  });
  apps.clear();
  for (auto& [_, a] : keyed) apps.push_back(std::move(a));
}

ParentTable ancestor_table(std::span<const std::uint32_t> pids, const processes::ProcFs& proc) {
  ParentTable table;
  for (std::uint32_t pid : pids) {
    // Stops at the first process, at a pid already read (a shared ancestor, or a loop), or at one that is gone.
    while (pid > 1 && !table.contains(pid)) {
      auto parent = processes::parent_of(pid, proc);
      if (!parent) break;
      table.emplace(pid, *parent);
      pid = *parent;
    }
  }
  return table;
}

Result<std::vector<AudioApp>> list_audio_apps(audio::Connection& connection) {
  auto streams = TRY(audio::playback_streams(connection));
  auto pids = stream_owner_pids(streams);
  // No owner pids means nothing to read from the process table.
  if (pids.empty()) return std::vector<AudioApp>{};
  auto parents = ancestor_table(pids);
  // Streams of this process and everything below it are dropped here, before any merging.
  auto owners = session_owners(streams, static_cast<std::uint32_t>(::getpid()), parents);
  return build_apps(owners, parents, process_image_path);
}

std::vector<AudioApp> scan_audio_sessions(audio::Connection& connection) {
  // A failed listing becomes an empty list, the same as no streams.
  return list_audio_apps(connection).value_or(std::vector<AudioApp>{});
}

std::vector<AudioApp> scan_audio_sessions() {
  auto connection = audio::connect();
  if (!connection) return {};
  return scan_audio_sessions(**connection);
}

std::optional<std::string> process_image_path(std::uint32_t pid) { return processes::image_path(pid); }

std::string_view path_file_name(std::string_view path) { return processes::path_file_name(path); }

std::string file_description(std::string_view path) { return processes::file_description(path); }

}  // namespace zembra
