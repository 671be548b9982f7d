#pragma once
// One running copy per data folder: a copy that opens a folder's data holds
// an exclusive lock on a file inside it ("tolvarin.lock") for as long as it
// runs. The kernel lets the lock go with the process, however it ends, so a
// crash never leaves a folder locked.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/unique_fd.h"

namespace tolvarin::platform {

class FolderLock {
 public:
  // Held; nullopt when another process holds it; the error when the lock
  // file cannot be opened (the folder is created when missing).
  [[nodiscard]] static std::expected<std::optional<FolderLock>, std::string> try_hold(
      const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  FolderLock(std::filesystem::path folder, util::UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}

  std::filesystem::path folder_;
  util::UniqueFd fd_;
};

}  // namespace tolvarin::platform
