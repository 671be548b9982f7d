import { invokeCommand } from './client';

export interface RecoveryStatus {
  has_recovery_code: boolean;
  // Seconds since the Unix epoch.
  generated_at: number | null;
}

export const securityApi = {
  getRecoveryStatus: () => invokeCommand<RecoveryStatus>('get_recovery_status'),
  generateRecoveryCode: (currentPassword: string) =>
    invokeCommand<string>('generate_recovery_code', { currentPassword }),
  regenerateRecoveryCode: (currentPassword: string) =>
    invokeCommand<string>('regenerate_recovery_code', { currentPassword }),
  unlockWithRecoveryCode: (recoveryCode: string) =>
    invokeCommand<null>('unlock_with_recovery_code', { recoveryCode }),
  resetPasswordAfterRecovery: (newPassword: string) =>
    invokeCommand<null>('reset_password_after_recovery', { newPassword }),
  lockDatabase: () => invokeCommand<null>('lock_database'),
} as const;

export type DatabaseState = 'first_run' | 'corrupted' | 'inconsistent' | 'ready';
