import { invoke } from './client';

export const backupApi = {
  getStatus: <T = unknown>() => invoke('get_backup_status') as Promise<T>,
  getConfig: <T = unknown>() => invoke('get_backup_config') as Promise<T>,
  listLocalBackups: <T = unknown>() => invoke('list_local_backups') as Promise<T>,
  createRemoteBackup: <T = unknown>() => invoke('create_remote_backup') as Promise<T>,
  listRemoteBackups: <T = unknown>() => invoke('list_remote_backups') as Promise<T>,
  setBackupConfig: (autoEnabled: boolean, intervalHours: number, cloudAutoEnabled: boolean) =>
    invoke('set_backup_config', { autoEnabled, intervalHours, cloudAutoEnabled }),
  revealBackup: (id: string) => invoke('reveal_backup', { id }),
  deleteLocalBackup: (id: string) => invoke('delete_local_backup', { id }),
  createLocalBackup: <T = unknown>(destDir: string) => invoke('create_local_backup', { destDir }) as Promise<T>,
  restoreLocalBackup: (filePath: string, password: string) => invoke('restore_local_backup', { filePath, password }),
  restoreRemoteBackup: (snapshotId: string, password: string) =>
    invoke('restore_remote_backup', { snapshotId, password }),
} as const;

export const onboardingRestoreApi = {
  listRecoverableBackups: <T = unknown>() => invoke('list_recoverable_backups') as Promise<T>,
  restoreFromCloud: (snapshotId: string, password: string) =>
    invoke('restore_from_cloud_onboarding', { snapshotId, password }),
} as const;
