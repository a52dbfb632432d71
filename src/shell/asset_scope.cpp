#include "shell/asset_scope.h"

#include <algorithm>
#include <system_error>

#include "common/files.h"
#include "core/settings.h"

namespace zembra {

namespace fs = std::filesystem;

using files::path_within;
using files::resolved;

void AssetScope::protect(const fs::path& folder) {
  std::lock_guard guard(mutex_);
  protected_.push_back(resolved(folder));
}

void AssetScope::allow_folder(const fs::path& folder) {
  // The rule of the clips folder: never relative (that would open whatever folder the app was started in), never
  // "/", the home folder itself or a system folder.
  if (!check_output_dir(folder)) return;
  fs::path root = resolved(folder);
  std::lock_guard guard(mutex_);
  if (std::find(folders_.begin(), folders_.end(), root) == folders_.end()) folders_.push_back(root);
}

void AssetScope::allow_file(const fs::path& file) {
  if (file.empty() || !file.is_absolute()) return;
  fs::path real = resolved(file);
  std::lock_guard guard(mutex_);
  if (std::find(files_.begin(), files_.end(), real) == files_.end()) files_.push_back(real);
}

AssetScope::Decision AssetScope::check(const fs::path& requested) const {
  if (!requested.is_absolute()) return {Verdict::Outside, {}};
  // Links are followed as far as the path exists, so a missing file behind a link that leads out is outside too.
  fs::path real = resolved(requested);
  std::error_code ec;
  bool missing = !fs::exists(real, ec);
  std::lock_guard guard(mutex_);
  // A file granted by itself was chosen by the app (a copy it made for the player); folders are wider.
  bool allowed = std::find(files_.begin(), files_.end(), real) != files_.end();
  if (!allowed) {
    for (const auto& p : protected_) {
      if (path_within(real, p)) return {Verdict::Outside, {}};
    }
  }
  for (const auto& folder : folders_) allowed = allowed || path_within(real, resolved(folder));
  if (!allowed) return {Verdict::Outside, {}};
  if (missing || !fs::is_regular_file(real, ec)) return {Verdict::Missing, {}};
  return {Verdict::Allowed, real};
}

}  // namespace zembra
