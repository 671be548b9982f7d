import { useCallback, useEffect, useRef, useState } from 'react';
import { useBlocker } from 'react-router';

export interface UnsavedChangesGuard {
  // Runs `action` at once when nothing is unsaved; otherwise asks first and
  // runs it only when the practitioner confirms (`onCancel` when not).
  guard: (action: () => void, onCancel?: () => void) => void;
  isConfirmOpen: boolean;
  confirmDiscard: () => void;
  cancelDiscard: () => void;
  isDirty: boolean;
}

// Holds back an action that would lose unsaved changes (closing a form,
// switching to another record) behind a confirmation the caller shows.
export function useUnsavedChangesGuard(isDirty: boolean): UnsavedChangesGuard {
  const pending = useRef<{ action: () => void; onCancel?: () => void } | null>(null);
  const [isConfirmOpen, setConfirmOpen] = useState(false);

  const guard = useCallback(
    (action: () => void, onCancel?: () => void) => {
      if (!isDirty) {
        action();
        return;
      }
      // A newer question replaces an unanswered one, which counts as declined.
      pending.current?.onCancel?.();
      pending.current = { action, onCancel };
      setConfirmOpen(true);
    },
    [isDirty],
  );
  const confirmDiscard = useCallback(() => {
    const asked = pending.current;
    pending.current = null;
    setConfirmOpen(false);
    asked?.action();
  }, []);
  const cancelDiscard = useCallback(() => {
    const asked = pending.current;
    pending.current = null;
    setConfirmOpen(false);
    asked?.onCancel?.();
  }, []);

  return { guard, isConfirmOpen, confirmDiscard, cancelDiscard, isDirty };
}

// Ways out of the page that would drop unsaved work and that the page itself
// performs (locking the application): each editor holding unsaved work
// registers how to ask about it.
type Asker = (proceed: () => void, onCancel: () => void) => void;
const askers: Asker[] = [];

export function registerUnsavedWork(ask: Asker): () => void {
  askers.push(ask);
  return () => {
    const index = askers.indexOf(ask);
    if (index >= 0) askers.splice(index, 1);
  };
}

// Runs `action` once every editor with unsaved work agreed to drop it (each
// asks its own question); stops at the first refusal.
export function whenNoUnsavedWork(action: () => void): void {
  const queue = [...askers];
  const next = () => {
    const ask = queue.shift();
    if (!ask) action();
    else ask(next, () => {});
  };
  next();
}

// Guards every way out of unsaved work: navigation inside the page (links,
// the sidebar, the back button), the application's own exits (locking, via
// `whenNoUnsavedWork`), and reloading or closing the window (the browser's
// own question). `discard` drops the work once the practitioner agreed.
export function useLeaveGuard(guard: UnsavedChangesGuard, discard: () => void): void {
  const dirty = guard.isDirty;
  const blocker = useBlocker(
    ({ currentLocation, nextLocation }) =>
      dirty && (currentLocation.pathname !== nextLocation.pathname || currentLocation.search !== nextLocation.search),
  );
  const { guard: ask } = guard;
  const discardRef = useRef(discard);
  discardRef.current = discard;

  // Asked once per held navigation.
  const asked = useRef<unknown>(null);
  useEffect(() => {
    if (blocker.state !== 'blocked') {
      asked.current = null;
      return;
    }
    if (asked.current === blocker.location) return;
    asked.current = blocker.location;
    ask(
      () => {
        discardRef.current();
        blocker.proceed();
      },
      () => blocker.reset(),
    );
  }, [blocker, ask]);

  useEffect(() => {
    if (!dirty) return;
    const unregister = registerUnsavedWork((proceed, onCancel) =>
      ask(() => {
        discardRef.current();
        proceed();
      }, onCancel),
    );
    // The draft stays in the page's memory only: the browser is asked to
    // confirm the reload or the closing, nothing is stored.
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      // Older engines ask only for a non-empty value; none shows it.
      event.returnValue = 'unsaved';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => {
      unregister();
      window.removeEventListener('beforeunload', onBeforeUnload);
    };
  }, [dirty, ask]);
}
