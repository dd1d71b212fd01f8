// The output folder of a command as the command found it, so that a
// command that fails can leave it so: none of the files it wrote (new, or
// renamed over an older one), and none of the folders it made.
//
//   const tarn_cli::FolderContents before(out);
//   if (run() != 0) before.restore();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace tarn_cli {

class FolderContents {
 public:
  // Notes the regular files of `folder` with their identities (device and
  // inode: a file renamed over one of them is another file), or, where
  // `folder` is missing, the outermost of its missing parents.
  explicit FolderContents(std::filesystem::path folder);

  // Removes the regular files that were not there, as the same file, when
  // this was made, and the folders made since that are left empty. Best
  // effort: the failure being reported matters more.
  void restore() const noexcept;

 private:
  using Identity = std::pair<dev_t, ino_t>;

  [[nodiscard]] std::map<std::string, Identity> regular_files() const;

  std::filesystem::path folder_;
  std::filesystem::path made_from_;  // the outermost of the folders missing, if any
  std::map<std::string, Identity> files_;
};

}  // namespace tarn_cli
