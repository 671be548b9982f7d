import { useCallback, useMemo, useState } from 'react';
import { captureEvent } from '@/telemetry';
import type { SelectionScope } from './bulk';

// Which sessions a bulk action applies to: the ticked ones ("explicit"), or
// every session of the current filters less the unticked ones
// ("all_filtered"). The selection survives paging, sorting and filtering.
export function useSessionSelection(total: number) {
  const [selectionScope, setScope] = useState<SelectionScope>('explicit');
  const [selectedSessions, setSelected] = useState<ReadonlySet<number>>(() => new Set());
  const [excludedSessions, setExcluded] = useState<ReadonlySet<number>>(() => new Set());

  const selectedCount =
    selectionScope === 'explicit' ? selectedSessions.size : Math.max(0, total - excludedSessions.size);

  const isSessionSelected = useCallback(
    (id: number) => (selectionScope === 'explicit' ? selectedSessions.has(id) : !excludedSessions.has(id)),
    [selectionScope, selectedSessions, excludedSessions],
  );

  const applyToIds = useCallback(
    (ids: readonly number[], checked: boolean) => {
      const update = (set: ReadonlySet<number>, add: boolean) => {
        const next = new Set(set);
        for (const id of ids) {
          if (add) next.add(id);
          else next.delete(id);
        }
        return next;
      };
      if (selectionScope === 'explicit') setSelected((set) => update(set, checked));
      else setExcluded((set) => update(set, !checked));
    },
    [selectionScope],
  );

  const toggleSessionSelection = useCallback((id: number, checked: boolean) => applyToIds([id], checked), [applyToIds]);
  const toggleSelectAll = useCallback((checked: boolean, ids: readonly number[]) => applyToIds(ids, checked), [applyToIds]);

  const changeScope = useCallback(
    (scope: SelectionScope) => {
      setScope(scope);
      setSelected(new Set());
      setExcluded(new Set());
      captureEvent('sessions_selection_scope_changed', {
        area: 'sessions_list',
        scope,
        selectedCount: scope === 'all_filtered' ? total : 0,
        excludedCount: 0,
      });
    },
    [total],
  );
  const selectAllFiltered = useCallback(() => changeScope('all_filtered'), [changeScope]);
  const clearSelectionScope = useCallback(() => changeScope('explicit'), [changeScope]);

  return useMemo(
    () => ({
      selectionScope,
      selectedSessions,
      excludedSessions,
      selectedCount,
      isSessionSelected,
      toggleSessionSelection,
      toggleSelectAll,
      clearSelectionScope,
      selectAllFiltered,
    }),
    [
      selectionScope,
      selectedSessions,
      excludedSessions,
      selectedCount,
      isSessionSelected,
      toggleSessionSelection,
      toggleSelectAll,
      clearSelectionScope,
      selectAllFiltered,
    ],
  );
}

export type SessionSelection = ReturnType<typeof useSessionSelection>;
