// Which local files the pages may load (clip videos and thumbnails): the clips folder with everything below it,
// added at run time, and single files. Paths are compared after resolving symbolic links, on whole components.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "common/result.h"

namespace zembra {

class AssetScope {
 public:
  // Folders whose files the pages never read through a folder grant (the app's own data folders); a file granted
  // by itself may lie in one.
  void protect(const std::filesystem::path& folder);
  // A folder and everything below it; a folder that could not be the clips folder ("/", the home folder itself, a
  // system folder, a relative or empty name) is refused. Grants are never withdrawn.
  void allow_folder(const std::filesystem::path& folder);
  void allow_file(const std::filesystem::path& file);

  enum class Verdict { Allowed, Outside, Missing };
  struct Decision {
    Verdict verdict;
    std::filesystem::path file;  // the resolved file when allowed
  };
  Decision check(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> protected_;
};

}  // namespace zembra
