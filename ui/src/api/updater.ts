import { invokeCommand } from './client';

export const updaterApi = {
  isAutoUpdateEnabled: () => invokeCommand<boolean>('auto_update_enabled'),
} as const;
