#pragma once
// The backup commands. The work they call that needs the application state
// (the artifact and container of the unlocked database, the managed run, the
// worker, the restore) lives below them, in runtime/backup_session.h.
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
//   create_remote_backup            -> {snapshot_id}      | plain text
//   list_remote_backups             -> RemoteSnapshot[]   | plain text
//   restore_remote_backup {snapshotId, password}         -> {restored: true} | plain text
//   list_recoverable_backups        -> RemoteSnapshot[]   | plain text
//   restore_from_cloud_onboarding {snapshotId, password} -> {restored: true} | plain text
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_backup_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
