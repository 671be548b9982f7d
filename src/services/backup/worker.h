#pragma once
// The backup worker: one background thread per unlocked period that makes the
// managed backups happen. At start it sends an "idle" status and, when
// automatic backups are on and none is registered, runs one at once; then it
// looks every few minutes (first after 60 s, then 300 s after each look)
// whether the schedule of the metadata file says a backup is due, and obeys
// the commands of its channel (ManualTrigger, Pause, Resume, Shutdown). Its
// backups run one after the other inside it; commands wait meanwhile.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/backup/status.h"
#include "services/backup/worker_handle.h"
#include "util/clock.h"

namespace tolvarin::backup {

struct WorkerTiming {
  std::shared_ptr<const util::SteadyClock> clock = std::make_shared<util::SystemSteadyClock>();
  std::chrono::seconds first_check{60};
  std::chrono::seconds interval{300};
};

// What the worker reaches outside itself, given by whoever starts it.
struct WorkerServices {
  // The number of registered managed backups (0 when the database is locked
  // or the count fails).
  std::function<std::int64_t()> count_managed_backups;
  // One managed backup, to its end (it reports through its own events).
  std::function<void()> run_managed_backup;
  // Sends "backup://status" with this status.
  std::function<void(const BackupStatus&)> emit;
  // Called as the worker ends (tests wait for it).
  std::function<void()> on_exit;
};

// The status from the context's metadata file (under the context's lock),
// with the given run state, progress and error in place; also what the
// context's board remembers. Nothing is sent, and nullopt is returned, when
// the file cannot be read.
std::optional<BackupStatus> emit_backup_status(BackupWorkerContext& context, const WorkerServices& services,
                                               BackupState state, std::optional<float> progress = std::nullopt,
                                               std::optional<std::string> last_error = std::nullopt);

// The status built from the context's file ("idle"), or its error text.
[[nodiscard]] std::expected<BackupStatus, std::string> backup_status_from_context(BackupWorkerContext& context);

// Starts the worker thread and returns the sending end of its channel (16
// commands). The thread owns shares of the context and of the services; it is
// never joined: Shutdown (or dropping every sender) ends it.
BackupWorkerHandle start_backup_worker(std::shared_ptr<BackupWorkerContext> context,
                                       std::shared_ptr<const WorkerServices> services, WorkerTiming timing = {});

}  // namespace tolvarin::backup
