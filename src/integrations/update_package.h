// The Linux install of an update. Windows runs the maker's installer; here an update package is a gzip-compressed
// tar archive of one version's folder (the program is `bin/zembra` in it), and an install is a folder of folders:
//
//   <root>/versions/<version>/bin/zembra   one folder per version
//   <root>/current -> versions/<version>   the version that starts
//
// A package is downloaded into a file without a name in the root (it never lies around after a crash, and it is
// on the file system it is unpacked to). Installing unpacks the (already verified) package from that file into
// versions/<version>.tmp, renames that folder into place, runs the new program once as `bin/zembra --version` and
// only when that ends well swaps `current` to it with one rename, so a crash at any moment leaves either the old or
// the new version starting, never half of one, and a new version that cannot even start is never chosen. The
// running version's folder stays until the next version has started (it removes the folders that are neither
// current nor running).
//
// The archive is the maker's and signed, but it is still read as if it were not: entries that would land outside
// the version's folder (absolute names, "..", a path through a link), devices and other special files, hard links,
// and links that point outside are refused, and nothing on the way follows a link.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/spawn.h"

namespace zembra {

inline constexpr std::string_view kInstalledProgram = "bin/zembra";
// The new program's check run: it starts, loads its libraries, prints its version and ends with status 0.
inline constexpr std::string_view kProgramCheckArg = "--version";
inline constexpr std::chrono::seconds kProgramCheckLimit{60};

// The program this process runs, links resolved (/proc/self/exe).
Result<std::filesystem::path> running_executable();

// The install's root for a running program at <root>/versions/<version>/bin/<program>; a program anywhere else
// (a build folder, a distribution's package) is not in an install that can update itself.
Result<std::filesystem::path> find_install_root(const std::filesystem::path& executable);

// Whether the app may change the install at `root` (make versions and swap `current`).
Result<void> check_install_root_writable(const std::filesystem::path& root);

// A new file without a name in `root`, open for reading and writing: the package downloads into it.
Result<proc::UniqueFd> create_package_file(const std::filesystem::path& root);

// Unpacks the package (read from the file `package`, whatever its offset) into <root>/versions/<version>, checks
// that its program starts (ending the check at `check_limit`, and whatever the program started with the check),
// and points <root>/current at it. On failure `current` and every existing version are as they were, and what
// was unpacked is gone.
Result<void> install_package(const std::filesystem::path& root, std::string_view version, int package,
                             std::chrono::seconds check_limit = kProgramCheckLimit);

// Removes every version folder except the one `current` points to and `keep` (the running one), and whatever a
// failed install left behind. Failures are ignored: the next start tries again.
void remove_old_versions(const std::filesystem::path& root, const std::filesystem::path& keep);

// Replaces this process with `program`, run with the arguments this process was started with. Returns only when
// that fails.
Result<void> restart_into(const std::filesystem::path& program);

}  // namespace zembra
