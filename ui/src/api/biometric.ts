import type { BiometricStatus } from './contract.gen';
import { invoke } from './client';

export type { BiometricStatus };

export const biometricApi = {
  status: () => invoke('biometric_availability'),
  unlock: () => invoke('unlock_with_biometric'),
  disable: () => invoke('disable_biometric_unlock'),
  enable: (currentPassword: string) => invoke('enable_biometric_unlock', { currentPassword }),
} as const;
