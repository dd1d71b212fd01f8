#include "folder_contents.hpp"

#include <sys/stat.h>

#include <system_error>

namespace tarn_cli {

namespace fs = std::filesystem;

FolderContents::FolderContents(fs::path folder) : folder_(std::move(folder)) {
  for (fs::path missing = folder_; !missing.empty(); missing = missing.parent_path()) {
    std::error_code error;
    if (fs::exists(missing, error) || error) break;
    made_from_ = missing;
    if (missing == missing.parent_path()) break;
  }
  if (made_from_.empty()) files_ = regular_files();
}

void FolderContents::restore() const noexcept {
  try {
    for (const auto& [name, identity] : regular_files()) {
      const auto before = files_.find(name);
      std::error_code ignored;
      if (before == files_.end() || before->second != identity) fs::remove(folder_ / name, ignored);
    }
    for (fs::path made = folder_; !made_from_.empty(); made = made.parent_path()) {
      std::error_code error;
      if (!fs::is_empty(made, error) || error || !fs::remove(made, error) || made == made_from_) break;
    }
  } catch (...) {
  }
}

std::map<std::string, FolderContents::Identity> FolderContents::regular_files() const {
  std::map<std::string, Identity> files;
  std::error_code error;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files.emplace(entry->path().filename().string(), Identity{info.st_dev, info.st_ino});
    }
  }
  return files;
}

}  // namespace tarn_cli
