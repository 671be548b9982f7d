#include "services/backup/worker.h"

#include <thread>
#include <utility>

#include "util/channel.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/worker_step.h"

namespace tolvarin::backup {
namespace {

constexpr std::string_view kWorkerTarget = "backup";

std::int64_t wall_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(util::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

void run_worker(std::shared_ptr<BackupWorkerContext> context, std::shared_ptr<const WorkerServices> services,
                WorkerTiming timing, util::Receiver<BackupWorkerCommand> commands) {
  const util::SteadyClock& clock = *timing.clock;
  log::info(kWorkerTarget, "worker started");
  bool paused = false;
  util::SteadyTime deadline = clock.now() + timing.first_check;
  // Each step runs guarded: one that throws is logged and the worker waits
  // for its next turn.
  const auto step = [](auto&& work) { (void)util::run_worker_step(kWorkerTarget, work); };
  step([&] { (void)emit_backup_status(*context, *services, BackupState::Idle); });

  // A backup at once when automatic backups are on and none is registered
  // (not when the session already ends: its Shutdown waits in the channel).
  const auto stopping = [&] { return context->stopping.load(); };
  step([&] {
    if (auto status = backup_status_from_context(*context); status && status->auto_enabled && !stopping()) {
      if (services->count_managed_backups() == 0 && !stopping()) services->run_managed_backup();
    }
  });

  for (;;) {
    auto received = commands.recv_until(clock.wake_by(deadline));
    if (received.status == util::RecvStatus::Closed) break;
    if (received.status == util::RecvStatus::Value) {
      switch (*received.value) {
        case BackupWorkerCommand::ManualTrigger:
          log::info(kWorkerTarget, "manual trigger received");
          if (!stopping()) step([&] { services->run_managed_backup(); });
          break;
        case BackupWorkerCommand::Pause:
          paused = true;
          log::info(kWorkerTarget, "worker paused");
          break;
        case BackupWorkerCommand::Resume:
          paused = false;
          log::info(kWorkerTarget, "worker resumed");
          break;
        case BackupWorkerCommand::Shutdown:
          log::info(kWorkerTarget, "worker shutting down");
          if (services->on_exit) services->on_exit();
          return;
      }
      continue;
    }
    if (clock.now() < deadline) continue;
    if (!paused && !stopping()) {
      step([&] {
        auto status = backup_status_from_context(*context);
        if (status && status->next_backup_at && wall_seconds() >= *status->next_backup_at) {
          services->run_managed_backup();
        }
      });
    }
    // Checks are never made up for: the next one comes a whole interval
    // after this one was handled, backup included.
    deadline = clock.now() + timing.interval;
  }
  if (services->on_exit) services->on_exit();
}

}  // namespace

std::expected<BackupStatus, std::string> backup_status_from_context(BackupWorkerContext& context) {
  std::lock_guard lock(context.lock);
  auto metadata = read_metadata_or_default(context.metadata_path, context.backup_key);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return status_from_metadata(*metadata);
}

std::optional<BackupStatus> emit_backup_status(BackupWorkerContext& context, const WorkerServices& services,
                                               BackupState state, std::optional<float> progress,
                                               std::optional<std::string> last_error) {
  context.board->set({state, progress, last_error});
  auto status = backup_status_from_context(context);
  if (!status) return std::nullopt;
  status->state = state;
  status->progress = progress;
  status->last_error = std::move(last_error);
  if (services.emit) services.emit(*status);
  return std::move(*status);
}

BackupWorkerHandle start_backup_worker(std::shared_ptr<BackupWorkerContext> context,
                                       std::shared_ptr<const WorkerServices> services, WorkerTiming timing) {
  auto [sender, receiver] = util::make_channel<BackupWorkerCommand>(kBackupCommandCapacity);
  // The thread's function owns every share it was given and lets them go
  // before it returns, so once the thread has ended nothing of the worker
  // runs or is held any more.
  auto thread = std::make_shared<BackupWorkerThread>(std::thread(
      [context, services = std::move(services), timing = std::move(timing), receiver = std::move(receiver)]() mutable {
        run_worker(std::move(context), std::move(services), std::move(timing), std::move(receiver));
        // Nor is anything of its work left on this ended thread's stack.
        util::scrub_stack();
      }));
  return BackupWorkerHandle{std::move(sender), std::move(context), std::move(thread)};
}

}  // namespace tolvarin::backup
