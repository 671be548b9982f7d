import { invoke } from './client';

export const updaterApi = {
  isAutoUpdateEnabled: () => invoke('auto_update_enabled'),
} as const;
