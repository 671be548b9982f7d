import { useLayoutEffect } from 'react';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

// A region that scrolls must be reachable from the keyboard, to be scrolled
// with the arrow keys: when it overflows and holds nothing that takes the
// focus, it takes the focus itself (and gives it up when it no longer needs
// to). It follows its size and its content. Given the element itself (kept
// by a callback ref), so that one drawn later (inside a portal) is met too.
export function useKeyboardScrollable(element: HTMLElement | null, enabled = true): void {
  useLayoutEffect(() => {
    if (!element || !enabled) return;
    const update = () => {
      const overflows = element.scrollHeight > element.clientHeight + 1 || element.scrollWidth > element.clientWidth + 1;
      if (overflows && !element.querySelector(FOCUSABLE)) element.setAttribute('tabindex', '0');
      else element.removeAttribute('tabindex');
    };
    update();
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    resized?.observe(element);
    const changed = new MutationObserver(update);
    changed.observe(element, { childList: true, subtree: true, characterData: true });
    return () => {
      resized?.disconnect();
      changed.disconnect();
    };
  }, [element, enabled]);
}
