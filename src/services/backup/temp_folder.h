#pragma once
// A folder with a new random name in the system temporary folder, owner-only,
// removed with its contents when the operation that made it ends, whatever
// its outcome (a failed removal is ignored). A staging folder holds a copy of
// a whole practice: one that a process ending too early leaves behind is
// removed at the next start (sweep_leftover_staging).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/unique_fd.h"

namespace tolvarin::backup {

// The prefixes of the staging folders of a backup and of a restore.
inline constexpr std::string_view kBackupStagingPrefix = "tolvarin-backup-staging";
inline constexpr std::string_view kRestoreStagingPrefix = "tolvarin-restore-staging";

class TempFolder {
 public:
  // "<prefix>-<32 random hexadecimal digits>" in the system temporary folder.
  // The folder stays locked (flock) for as long as it is in use, so that a
  // sweep by another process leaves it alone.
  [[nodiscard]] static std::expected<TempFolder, std::error_code> create(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

  // Hands the removal to a thread of its own (or does it here when no thread
  // can be started). The folder's name is unique, so nothing else can be
  // using it. The program's exit waits for it (wait_for_background_removals);
  // one cut short by a crash is finished by the next start's sweep.
  void remove_in_background() &&;

 private:
  TempFolder(std::filesystem::path p, util::UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  util::UniqueFd lock_;
};

// Waits until every removal handed to a background thread has ended, at most
// `limit`; false when some still run then.
[[nodiscard]] bool wait_for_background_removals(std::chrono::milliseconds limit);

// Removes the staging folders of backups and restores that an ended process
// left in the system temporary folder: folders of this user named
// "<prefix>-<32 hexadecimal digits>" that no process holds locked. Anything
// else (a link, another user's folder, a folder in use, another name) is left
// alone. Returns how many were removed.
std::size_t sweep_leftover_staging();

}  // namespace tolvarin::backup
