#pragma once
// The backup worker as the state holds it: the sending end of its command
// channel. Dropping the last sender closes the channel and ends the worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "services/backup/status.h"
#include "util/channel.h"
#include "util/secret.h"

namespace tolvarin::backup {

// In this order.
enum class BackupWorkerCommand : std::uint8_t { ManualTrigger, Pause, Resume, Shutdown };

inline constexpr std::size_t kBackupCommandCapacity = 16;

// What the unlock hands the backup worker, shared between the worker and its
// tasks: where the database and the backup metadata are, the working folder,
// the backup service's address, and the key backups are encrypted with (wiped
// when the last share goes). The mutex is the worker's own.
struct BackupWorkerContext {
  std::filesystem::path db_path;
  std::filesystem::path db_dir;
  std::filesystem::path metadata_path;  // <db>.bkm
  std::filesystem::path work_dir;       // tolvarin-backup in the system temporary folder
  std::string service_url;
  util::Key32 backup_key;
  std::mutex lock;
  // How the last managed run of this worker went (running, failed and why).
  std::shared_ptr<RunBoard> board = std::make_shared<RunBoard>();
};

struct BackupWorkerHandle {
  util::Sender<BackupWorkerCommand> commands;
  // A share of the worker's context, for the status command.
  std::shared_ptr<BackupWorkerContext> context = nullptr;
};

}  // namespace tolvarin::backup
