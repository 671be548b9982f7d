#pragma once
// The backup worker as the state holds it: the sending end of its command
// channel and its thread. Dropping the last sender closes the channel and
// ends the worker; the session's teardown also waits for that end.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  // Set by the teardown: a backup in progress gives up at its next step
  // rather than make the practitioner wait for all of it.
  std::atomic<bool> stopping{false};
};

// The worker's thread, shared by the copies of its handle. Dropping the last
// share never waits (it may happen on any thread, the worker's own
// included): only an explicit wait does.
class BackupWorkerThread {
 public:
  explicit BackupWorkerThread(std::thread thread) : thread_(std::move(thread)) {}
  BackupWorkerThread(const BackupWorkerThread&) = delete;
  BackupWorkerThread& operator=(const BackupWorkerThread&) = delete;
  ~BackupWorkerThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // Returns once the worker's thread has ended (at once when it was already
  // waited for). Called from the worker itself it returns at once: a thread
  // cannot wait for its own end.
  void wait_for_end() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

struct BackupWorkerHandle {
  util::Sender<BackupWorkerCommand> commands;
  // A share of the worker's context, for the status command.
  std::shared_ptr<BackupWorkerContext> context = nullptr;
  std::shared_ptr<BackupWorkerThread> thread = nullptr;
};

}  // namespace tolvarin::backup
