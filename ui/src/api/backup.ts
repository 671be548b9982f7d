import { invokeCommand } from './client';

export const backupApi = {
  getStatus: <T = unknown>() => invokeCommand<T>('get_backup_status'),
  getConfig: <T = unknown>() => invokeCommand<T>('get_backup_config'),
  listLocalBackups: <T = unknown>() => invokeCommand<T>('list_local_backups'),
  createRemoteBackup: <T = unknown>() => invokeCommand<T>('create_remote_backup'),
  listRemoteBackups: <T = unknown>() => invokeCommand<T>('list_remote_backups'),
  setBackupConfig: (autoEnabled: boolean, intervalHours: number, cloudAutoEnabled: boolean) =>
    invokeCommand<null>('set_backup_config', { autoEnabled, intervalHours, cloudAutoEnabled }),
  revealBackup: (id: string) => invokeCommand<null>('reveal_backup', { id }),
  deleteLocalBackup: (id: string) => invokeCommand<null>('delete_local_backup', { id }),
  createLocalBackup: <T = unknown>(destDir: string) => invokeCommand<T>('create_local_backup', { destDir }),
  restoreLocalBackup: (filePath: string, password: string) =>
    invokeCommand<null>('restore_local_backup', { filePath, password }),
  restoreRemoteBackup: (snapshotId: string, password: string) =>
    invokeCommand<null>('restore_remote_backup', { snapshotId, password }),
} as const;

export const onboardingRestoreApi = {
  listRecoverableBackups: <T = unknown>() => invokeCommand<T>('list_recoverable_backups'),
  restoreFromCloud: (snapshotId: string, password: string) =>
    invokeCommand<null>('restore_from_cloud_onboarding', { snapshotId, password }),
} as const;
