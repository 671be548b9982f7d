import { invoke } from './client';

export const UPDATE_PROGRESS_EVENT = 'updater://download';

export const updaterApi = {
  isAutoUpdateEnabled: () => invoke('auto_update_enabled'),
  // The offered update, or null when the running version is the newest.
  check: () => invoke('plugin:updater|check'),
  // Downloads, verifies and installs; the program then ends, so on success
  // the call never settles. Progress arrives as UPDATE_PROGRESS_EVENT.
  downloadAndInstall: (rid: number) => invoke('plugin:updater|download_and_install', { rid, onEvent: null }),
} as const;
