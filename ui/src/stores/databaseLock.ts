import { create } from 'zustand';

interface DatabaseLockState {
  isDatabaseUnlocked: boolean;
  isChangePasswordOpen: boolean;
  setDatabaseUnlocked: (unlocked: boolean) => void;
  setChangePasswordOpen: (open: boolean) => void;
}

// Whether the encrypted database is open (the start gate shows while it is
// not) and whether the master-password dialog is open.
export const useDatabaseLockStore = create<DatabaseLockState>((set) => ({
  isDatabaseUnlocked: false,
  isChangePasswordOpen: false,
  setDatabaseUnlocked: (isDatabaseUnlocked) => set({ isDatabaseUnlocked }),
  setChangePasswordOpen: (isChangePasswordOpen) => set({ isChangePasswordOpen }),
}));
