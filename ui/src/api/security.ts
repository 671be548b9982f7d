import type { RecoveryStatus } from './contract.gen';
import { invoke, invokeKeepingRefusal, type CommandResult } from './client';

export type { RecoveryStatus };

// The start-up and password commands refuse with plain texts (sorted by
// refusals.ts); their callers read them as the core sent them.
export const securityApi = {
  checkDatabaseState: () => invokeKeepingRefusal('check_database_state'),
  saveMasterPassword: (password: string) => invokeKeepingRefusal('save_master_password', { password }),
  unlockDatabase: (password: string) => invokeKeepingRefusal('unlock_database', { password }),
  resetDatabase: () => invokeKeepingRefusal('reset_database'),
  changeMasterPassword: (currentPassword: string, newPassword: string) =>
    invokeKeepingRefusal('change_master_password', { currentPassword, newPassword }),
  getRecoveryStatus: () => invoke('get_recovery_status'),
  generateRecoveryCode: (currentPassword: string) => invoke('generate_recovery_code', { currentPassword }),
  regenerateRecoveryCode: (currentPassword: string) => invoke('regenerate_recovery_code', { currentPassword }),
  unlockWithRecoveryCode: (recoveryCode: string) => invoke('unlock_with_recovery_code', { recoveryCode }),
  resetPasswordAfterRecovery: (newPassword: string) => invoke('reset_password_after_recovery', { newPassword }),
  lockDatabase: () => invoke('lock_database'),
} as const;

export type DatabaseState = CommandResult<'check_database_state'>;
