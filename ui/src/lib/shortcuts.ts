// Guards of the screens' keyboard shortcuts (Ctrl+N and its siblings).

// Whether the key goes to something the practitioner is typing in.
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}

// Whether a dialog is open over the screen: a form being filled, a
// confirmation, a gate.
export function isDialogOpen(): boolean {
  return document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]') !== null;
}

// A screen's shortcut acts only when the key is not taken yet, nobody is
// typing, and no dialog is open: whatever has the focus (a select, a button
// of a form), a shortcut never replaces or leaves a form being filled.
export function screenShortcutAllowed(event: KeyboardEvent): boolean {
  return !event.defaultPrevented && !isTypingTarget(event.target) && !isDialogOpen();
}
