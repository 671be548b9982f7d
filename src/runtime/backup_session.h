#pragma once
// The backup work that needs the application state, below the commands: an
// artifact or a container file made from the unlocked database, the managed
// backup run, the backup worker of an unlocked session (started by the
// session's start), and the restore that tears the session down, waits for
// every user of the database to leave and replaces the files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.h"
#include "runtime/app_state.h"
#include "services/backup/container.h"
#include "services/backup/restore.h"
#include "services/backup/worker.h"

namespace tolvarin::app {

inline constexpr std::uint32_t kBackupSchemaVersion = 36;
inline constexpr std::uint64_t kManagedBackupsKept = 7;

// The live places of a restore: the database and its key file, "invoices" in
// the home folder, "invoice_setting.json" in the data folder.
[[nodiscard]] std::expected<backup::RestoreTargets, std::string> restore_targets(const std::filesystem::path& db_path,
                                                                                 const std::filesystem::path& log_dir);
[[nodiscard]] std::expected<backup::RestoreTargets, std::string> restore_targets(const AppState& state);

// At program start, before the start gate: staging folders left by a process
// that ended too early are removed, a restore cut short (crash, power cut) is
// finished or undone, so the gate never opens a mix of two practices, and
// what earlier restores could not remove is tried again. Logs what it did; a
// failure is logged and the unlock refuses until it succeeds. `keys_dir`: the
// folder of the signing key pair, which a restore complete but for its last
// steps still has to remove when it brought another master key.
void finish_interrupted_restore(const std::filesystem::path& db_path, const std::filesystem::path& log_dir,
                                const std::filesystem::path& keys_dir);

// Where the files of the master key lie (the recovery and metadata files
// beside the database, the signing key pair in `keys_dir`).
[[nodiscard]] backup::KeyBoundFiles key_bound_files(const std::filesystem::path& db_path,
                                                    const std::filesystem::path& keys_dir);

// At program exit: a staging folder still being removed (a copy of the
// practice) is waited for, at most kStagingRemovalWait; one left anyway is
// swept at the next start.
inline constexpr std::chrono::seconds kStagingRemovalWait{30};
void finish_staging_removals_before_exit();

// For the unlock: an interrupted restore still waiting to be undone is undone
// now; the error when that is still impossible (the unlock is then refused).
// One whose state cannot be read is set aside, and this unlock refused with
// the text that says where its files are kept (the next one goes on).
// What earlier restores could not remove is tried again (never an error).
[[nodiscard]] std::expected<void, std::string> settle_interrupted_restore(const AppState& state);

// An artifact of the unlocked database in `dest`; "database is locked",
// "missing .mkw sidecar", "join: ..." or the build's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_backup_artifact(
    AppState& state, const std::filesystem::path& dest);

// A container file of the unlocked database in `folder`, named after
// `created_at`. Given up at its next step (backup::kBackupInterrupted) once
// `cancel` is set.
[[nodiscard]] std::expected<backup::WrittenContainer, std::string> create_backup_file(
    AppState& state, const std::filesystem::path& folder, std::uint64_t created_at,
    const std::atomic<bool>* cancel = nullptr);

// The push of a fresh backup to the backup service after a successful managed
// run, when the schedule asks for it; its result is the snapshot id. It is
// given the worker's stop flag, and gives up at its next step once that is
// set. The session's worker gives push_remote_backup
// (runtime/remote_backup.h); a run without one skips the cloud step.
using RemotePush = std::function<std::expected<std::string, std::string>(AppState&, const std::atomic<bool>& stop)>;

// One managed backup: a container in "backups" beside the database,
// registered, the register pruned to the newest 7 (their files deleted), the
// last backup's time recorded, then the cloud step; "running" at the start,
// "idle" or "error" at the end (in the events and on the context's board). A
// failed push ends "idle" with the push's text as last_error. Once the
// context is stopping (the session ends) the run gives up at its next step
// and ends "idle": nothing starts, the snapshot is interrupted, a container
// already written is still registered, the cloud step is skipped or, under
// way, cut short and logged as the cloud step's failure.
void run_managed_backup(AppState& state, backup::BackupWorkerContext& context, const backup::WorkerServices& services,
                        const RemotePush& push = {});

// The worker of an unlocked session over this state (which it holds weakly).
backup::BackupWorkerHandle start_session_backup_worker(std::shared_ptr<AppHandle> app, AppState& state,
                                                       std::shared_ptr<backup::BackupWorkerContext> context,
                                                       backup::WorkerTiming timing = {});

// A restore's refusal when the users of the torn-down database (a command's
// query, a worker's step) have not let it go within kEndedSessionsWait.
inline constexpr std::string_view kDatabaseStillInUse =
    "restauration impossible: la base de données est encore utilisée";

// Tears the unlocked session down, waits until nothing uses the database any
// more, and runs the restore engine; the application is locked afterwards,
// whatever the outcome. Refused at once while another restore runs. A
// completed restore tells what it could not remove of the replaced practice.
[[nodiscard]] std::expected<backup::RestoreDone, std::string> restore_from_artifact(
    AppState& state, const std::filesystem::path& artifact_dir, std::string_view password,
    const backup::StepHook& at_step = {});
[[nodiscard]] std::expected<backup::RestoreDone, std::string> restore_from_artifact(
    AppState& state, const backup::ArtifactSource& source, std::string_view password,
    const backup::StepHook& at_step = {});

// "une restauration est en cours": what unlocking, creating and resetting
// answer while a restore runs.
inline constexpr std::string_view kRestoreRunning = "une restauration est en cours";

// The backup key of the unlocked database ("database is locked" otherwise).
[[nodiscard]] std::expected<util::Key32, std::string> session_backup_key(AppState& state);

// Seconds since the epoch, as backups are dated.
std::uint64_t backup_now_seconds();

}  // namespace tolvarin::app
