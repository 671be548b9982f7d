import { useCallback, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';

// Below this width of the list's own room the table is never tried.
export const TABLE_MIN_WIDTH = 768;

function useMediaQuery(query: string): boolean {
  const subscribe = useCallback(
    (notify: () => void) => {
      const list = window.matchMedia?.(query);
      list?.addEventListener('change', notify);
      return () => list?.removeEventListener('change', notify);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => window.matchMedia?.(query).matches ?? true);
}

// Which form the session list takes: the table where it fits in the room the
// list has (the sidebar takes its share of the window), else the cards. The
// table is tried from TABLE_MIN_WIDTH; when its content (long names, long
// tariff labels) makes it wider than its room, the cards take over until the
// room grows to the width the table needed. Without a layout (no size known)
// the window's width decides.
export function useListForm(contentKey: unknown) {
  const container = useRef<HTMLDivElement>(null);
  const table = useRef<HTMLTableElement>(null);
  const wideWindow = useMediaQuery(`(min-width: ${TABLE_MIN_WIDTH}px)`);
  const [room, setRoom] = useState(0);
  const [needed, setNeeded] = useState(TABLE_MIN_WIDTH);

  useLayoutEffect(() => {
    const element = container.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const measure = () => setRoom(element.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const showTable = room === 0 ? wideWindow : room >= needed;

  // A shown table that overflows its room sets the width it needs.
  useLayoutEffect(() => {
    const shown = table.current;
    const frame = shown?.parentElement;
    if (!showTable || !shown || !frame || room === 0) return;
    if (shown.offsetWidth > frame.clientWidth + 1) setNeeded(Math.max(TABLE_MIN_WIDTH, room + shown.offsetWidth - frame.clientWidth));
  }, [showTable, room, contentKey]);

  return { container, table, showTable };
}
