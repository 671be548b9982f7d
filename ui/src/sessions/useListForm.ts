import { useMediaQuery } from '@/lib/useMediaQuery';

// From this window width the session list is a table, below it a stack of
// cards. The table never gives way to the cards for its content: long names
// and tariff labels wrap or are cut in their cells, so that every row keeps
// its payment control at any desktop width.
export const TABLE_MIN_WIDTH = 768;

export function useListForm() {
  return { showTable: useMediaQuery(`(min-width: ${TABLE_MIN_WIDTH}px)`) };
}
