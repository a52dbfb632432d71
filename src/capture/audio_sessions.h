// Which applications play sound: one AudioApp per executable, from the sound server's playback streams and the
// process table. Also the process names that the game detection shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/audio.h"
#include "platform/processes.h"

namespace zembra {

struct AudioApp {
  std::uint32_t pid = 0;  // the process to capture: the owner, or its topmost ancestor of the same executable
  std::string exe;        // lower-cased executable file name: the volume table's key
  std::string name;       // display name
  bool active = false;    // at least one of its streams is playing

  bool operator==(const AudioApp&) const = default;
};

// A process that owns playback streams; `active` is OR-ed over its streams.
struct SessionOwner {
  std::uint32_t pid = 0;
  bool active = false;
};

using ImagePathFn = std::function<std::optional<std::string>(std::uint32_t pid)>;
using ParentTable = std::unordered_map<std::uint32_t, std::uint32_t>;

// Whether `pid` is `root` or lies below it, by the parent table (a loop in the chain ends the climb).
bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentTable& parents);

// The process ids that own `streams`: the process id property read as a strict u32, 0 left out.
std::vector<std::uint32_t> stream_owner_pids(std::span<const audio::PlaybackStream> streams);

// The owners of `streams` in first-seen order: the process id property read as a strict u32; streams without
// one, of pid 0, or of the app's own process tree (`own_pid` and every process below it by `parents`: its web
// view's processes play what the app's player plays) are skipped.
std::vector<SessionOwner> session_owners(std::span<const audio::PlaybackStream> streams, std::uint32_t own_pid,
                                         const ParentTable& parents);

// The decisions of the scan on what it read: one entry per executable (the first owner processed gives the
// pid, climbed to its topmost same-executable ancestor), sorted active first, then by lower-cased name.
// Without a parent table there is no climb.
std::vector<AudioApp> build_apps(std::span<const SessionOwner> owners, const std::optional<ParentTable>& parents,
                                 const ImagePathFn& image_path);

// The parents of `pids` and of their ancestors: what build_apps and the captures climb, read from the few
// processes concerned instead of the whole process table.
ParentTable ancestor_table(std::span<const std::uint32_t> pids, const processes::ProcFs& proc = {});

// Lists the applications that own a playback stream now. Never fails: nothing readable gives [].
std::vector<AudioApp> scan_audio_sessions();
// The same on a connection the caller keeps.
std::vector<AudioApp> scan_audio_sessions(audio::Connection& connection);
// The same, with the server's failure to list its streams told apart from no stream at all.
Result<std::vector<AudioApp>> list_audio_apps(audio::Connection& connection);

// The executable's path: /proc/PID/exe; for a Windows program under Wine or Proton (whose image is the Wine
// loader) its own path from argv[0], mapped to the Linux file behind its drive letter when the prefix maps it.
// None when the process is gone or not ours to read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// The last component of a path, split at "/" and "\" (the whole text when it has none).
std::string_view path_file_name(std::string_view path);

// The display name of an executable: a Windows program's version-resource FileDescription, else the file name
// without a final ".exe" or ".EXE" (possibly empty).
std::string file_description(std::string_view path);

// Active first, then by lower-cased name, byte by byte; stable.
void sort_apps(std::vector<AudioApp>& apps);

}  // namespace zembra
