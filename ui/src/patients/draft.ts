import { useDatabaseLockStore } from '@/stores/databaseLock';
import type { PatientFormState } from './form';

// The creation wizard's draft. It holds what the practitioner typed about a
// new patient (notes, birth date, address), so it lives in the page's
// memory only, never in the browser's storage, which sits outside the
// encrypted database: it survives leaving and reopening the wizard, and is
// dropped when the database is locked or the patient is created.

export interface CreateDraft {
  form: PatientFormState;
  savedAt: number;
}

let draft: CreateDraft | null = null;
const dropListeners = new Set<() => void>();

export function readCreateDraft(): CreateDraft | null {
  return draft;
}

// Refused while the database is locked: a save timer that fires after the
// lock must not bring the draft back.
export function writeCreateDraft(form: PatientFormState, savedAt: number): boolean {
  if (!useDatabaseLockStore.getState().isDatabaseUnlocked) return false;
  draft = { form: { ...form }, savedAt };
  return true;
}

export function clearCreateDraft(): void {
  draft = null;
}

// Called when the draft is dropped by a lock (an open wizard empties its
// form too).
export function onCreateDraftDropped(listener: () => void): () => void {
  dropListeners.add(listener);
  return () => dropListeners.delete(listener);
}

useDatabaseLockStore.subscribe((state, previous) => {
  if (previous.isDatabaseUnlocked && !state.isDatabaseUnlocked) {
    draft = null;
    dropListeners.forEach((listener) => listener());
  }
});

// A draft that an earlier version kept in the browser's storage is removed
// the first time the patient screens load.
const LEGACY_DRAFT_KEY = 'patient-form:create-draft';
try {
  window.localStorage.removeItem(LEGACY_DRAFT_KEY);
} catch {
  // No storage: nothing was kept there either.
}
