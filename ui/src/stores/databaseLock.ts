import { create } from 'zustand';
import { useStaysTrue } from '@/lib/lazyNamed';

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

// True from the first time the database is open in this page, for good. What
// a screen reads once when it opens waits for it: a screen can be opened
// behind the start gate (the page loaded on its address), where every read
// of the practice is refused, and it would then keep showing what it could
// not read.
export function useDatabaseOpenedOnce(): boolean {
  return useStaysTrue(useDatabaseLockStore((s) => s.isDatabaseUnlocked));
}
