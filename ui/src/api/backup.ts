import { invoke } from './client';
import type { BackupConfig, BackupStatus, LocalBackup, RemoteSnapshot } from './contract.gen';

export type { BackupConfig, BackupStatus, LocalBackup };

// A snapshot kept by the backup service (the cloud half of the backups).
export type CloudSnapshot = RemoteSnapshot;

export const backupApi = {
  getStatus: () => invoke('get_backup_status'),
  getConfig: () => invoke('get_backup_config'),
  setBackupConfig: (autoEnabled: boolean, intervalHours: number, cloudAutoEnabled: boolean) =>
    invoke('set_backup_config', { autoEnabled, intervalHours, cloudAutoEnabled }),
  listLocalBackups: () => invoke('list_local_backups'),
  revealBackup: (id: string) => invoke('reveal_backup', { id }),
  deleteLocalBackup: (id: string) => invoke('delete_local_backup', { id }),
  createLocalBackup: (destDir: string) => invoke('create_local_backup', { destDir }),
  restoreLocalBackup: (filePath: string, password: string) => invoke('restore_local_backup', { filePath, password }),
  createRemoteBackup: () => invoke('create_remote_backup'),
  listRemoteBackups: () => invoke('list_remote_backups'),
  restoreRemoteBackup: (snapshotId: string, password: string) =>
    invoke('restore_remote_backup', { snapshotId, password }),
} as const;

export const onboardingRestoreApi = {
  listRecoverableBackups: () => invoke('list_recoverable_backups'),
  restoreFromCloud: (snapshotId: string, password: string) =>
    invoke('restore_from_cloud_onboarding', { snapshotId, password }),
} as const;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

// The system's file or folder picker: the chosen path, or null when the
// practitioner cancelled it.
export async function openNativeDialog(options: OpenDialogOptions): Promise<string | null> {
  const chosen = await invoke('plugin:dialog|open', { options: Object.freeze({ ...options }) });
  if (typeof chosen === 'string') return chosen;
  if (Array.isArray(chosen) && typeof chosen[0] === 'string') return chosen[0];
  return null;
}
