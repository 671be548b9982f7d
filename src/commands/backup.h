#pragma once
// The backup commands and the work around them that needs the application
// state: making an artifact or a container file from the unlocked database,
// the managed backup run, the backup worker of an unlocked session, and the
// restore that tears the session down, waits for every user of the database
// to leave and replaces the files.
//
//   create_local_backup {destDir}   -> path text         | plain text
//   create_full_backup {destDir}    -> path text         | plain text
//   list_local_backups              -> LocalBackup[]      | CommandError
//   delete_local_backup {id}        -> null               | CommandError
//   reveal_backup {id}              -> null               | CommandError
//   restore_local_backup {filePath, password}   -> {restored: true} | plain text
//   restore_full_backup {artifactDir, password} -> {restored: true} | plain text
//   get_backup_config               -> BackupConfig       | plain text
//   set_backup_config {autoEnabled, intervalHours, cloudAutoEnabled} -> null | CommandError
//   get_backup_status               -> BackupStatus       | plain text
//   trigger_backup                  -> null               | CommandError
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "services/backup/container.h"
#include "services/backup/restore.h"
#include "services/backup/worker.h"

namespace tolvarin::commands {

void register_backup_commands(app::CommandTable& table);

inline constexpr std::uint32_t kBackupSchemaVersion = 36;
inline constexpr std::uint64_t kManagedBackupsKept = 7;

// The live places of a restore: the database and its key file, "invoices" in
// the home folder, "invoice_setting.json" in the data folder.
[[nodiscard]] std::expected<backup::RestoreTargets, std::string> restore_targets(const std::filesystem::path& db_path,
                                                                                 const std::filesystem::path& log_dir);
[[nodiscard]] std::expected<backup::RestoreTargets, std::string> restore_targets(const app::AppState& state);

// At program start, before the start gate: a restore cut short (crash, power
// cut) is finished or undone, so the gate never opens a mix of two
// practices. Logs what it did; a failure is logged and the unlock refuses
// until it succeeds.
void finish_interrupted_restore(const std::filesystem::path& db_path, const std::filesystem::path& log_dir);

// For the unlock: an interrupted restore still waiting to be undone is undone
// now; the error when that is still impossible (the unlock is then refused).
[[nodiscard]] std::expected<void, std::string> settle_interrupted_restore(const app::AppState& state);

// An artifact of the unlocked database in `dest`; "database is locked",
// "missing .mkw sidecar", "join: ..." or the build's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_backup_artifact(
    app::AppState& state, const std::filesystem::path& dest);

// A container file of the unlocked database in `folder`, named after
// `created_at`.
[[nodiscard]] std::expected<backup::WrittenContainer, std::string> create_backup_file(
    app::AppState& state, const std::filesystem::path& folder, std::uint64_t created_at);

// The push of a fresh backup to the backup service after a successful managed
// run, when the schedule asks for it; its result is the snapshot id. Remote
// backups are not built yet: the seam stays empty and the cloud step is
// skipped.
using RemotePush = std::function<std::expected<std::string, std::string>(app::AppState&)>;

// One managed backup: a container in "backups" beside the database,
// registered, the register pruned to the newest 7 (their files deleted), the
// last backup's time recorded, then the cloud step; "running" at the start,
// "idle" or "error" at the end (in the events and on the context's board).
void run_managed_backup(app::AppState& state, backup::BackupWorkerContext& context,
                        const backup::WorkerServices& services, const RemotePush& push = {});

// The worker of an unlocked session over this state (which it holds weakly).
backup::BackupWorkerHandle start_session_backup_worker(std::shared_ptr<app::AppHandle> app, app::AppState& state,
                                                       std::shared_ptr<backup::BackupWorkerContext> context,
                                                       backup::WorkerTiming timing = {});

// The longest a restore waits for the users of the torn-down database (a
// managed backup in progress, a command's query) to let it go.
inline constexpr std::chrono::minutes kRestoreWaitForUsers{10};

// Tears the unlocked session down, waits until nothing uses the database any
// more, and runs the restore engine; the application is locked afterwards,
// whatever the outcome. Refused at once while another restore runs.
[[nodiscard]] std::expected<void, std::string> restore_from_artifact(app::AppState& state,
                                                                     const std::filesystem::path& artifact_dir,
                                                                     std::string_view password,
                                                                     const backup::StepHook& at_step = {});
[[nodiscard]] std::expected<void, std::string> restore_from_artifact(app::AppState& state,
                                                                     const backup::ArtifactSource& source,
                                                                     std::string_view password,
                                                                     const backup::StepHook& at_step = {});

// "une restauration est en cours": what unlocking, creating and resetting
// answer while a restore runs.
inline constexpr std::string_view kRestoreRunning = "une restauration est en cours";

}  // namespace tolvarin::commands
