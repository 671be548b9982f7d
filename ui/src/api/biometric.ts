import { invokeCommand } from './client';

export interface BiometricStatus {
  availability: 'unsupported' | 'not_enrolled' | 'ready';
  is_enabled: boolean;
}

export const biometricApi = {
  status: () => invokeCommand<BiometricStatus>('biometric_availability'),
  unlock: () => invokeCommand<null>('unlock_with_biometric'),
  disable: () => invokeCommand<null>('disable_biometric_unlock'),
  enable: (currentPassword: string) => invokeCommand<null>('enable_biometric_unlock', { currentPassword }),
} as const;
