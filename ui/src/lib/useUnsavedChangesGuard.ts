import { useCallback, useRef, useState } from 'react';

export interface UnsavedChangesGuard {
  // Runs `action` at once when nothing is unsaved; otherwise asks first and
  // runs it only when the practitioner confirms.
  guard: (action: () => void) => void;
  isConfirmOpen: boolean;
  confirmDiscard: () => void;
  cancelDiscard: () => void;
  isDirty: boolean;
}

// Holds back an action that would lose unsaved changes (closing a form,
// switching to another record) behind a confirmation the caller shows.
export function useUnsavedChangesGuard(isDirty: boolean): UnsavedChangesGuard {
  const pending = useRef<(() => void) | null>(null);
  const [isConfirmOpen, setConfirmOpen] = useState(false);

  const guard = useCallback(
    (action: () => void) => {
      if (!isDirty) {
        action();
        return;
      }
      pending.current = action;
      setConfirmOpen(true);
    },
    [isDirty],
  );
  const confirmDiscard = useCallback(() => {
    const action = pending.current;
    pending.current = null;
    setConfirmOpen(false);
    action?.();
  }, []);
  const cancelDiscard = useCallback(() => {
    pending.current = null;
    setConfirmOpen(false);
  }, []);

  return { guard, isConfirmOpen, confirmDiscard, cancelDiscard, isDirty };
}
