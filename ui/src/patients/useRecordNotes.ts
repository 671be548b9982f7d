import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { CommandError } from '@/api/errors';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { useUnsavedChangesGuard, type UnsavedChangesGuard } from '@/lib/useUnsavedChangesGuard';
import type { PatientSessionTimelineEntry } from './types';

export interface RecordNotes {
  selectedId: string | null;
  selectedEntry: PatientSessionTimelineEntry | null;
  draft: string;
  saving: boolean;
  dirty: boolean;
  setDraft: (html: string) => void;
  selectSession: (id: string) => void;
  save: () => Promise<void>;
  discard: UnsavedChangesGuard;
}

// The notes state of one patient record: which session's note is open, the
// text being edited and its saving. It lives with the record so that
// switching tabs keeps an unsaved note; leaving the record drops it.
export function useRecordNotes(
  patientId: string,
  timeline: readonly PatientSessionTimelineEntry[],
  initialSessionId: string | null,
): RecordNotes {
  const client = useQueryClient();
  const [selectedId, setSelectedId] = useState<string | null>(initialSessionId);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const lastLoaded = useRef<string | null>(null);

  useEffect(() => {
    if (initialSessionId !== null) setSelectedId(initialSessionId);
  }, [initialSessionId]);

  const entryOf = useCallback((id: string | null) => (id === null ? null : (timeline.find((e) => String(e.session_id) === id) ?? null)), [timeline]);

  useEffect(() => {
    if (timeline.length === 0) {
      setSelectedId(null);
      setDraft('');
      lastLoaded.current = null;
      return;
    }
    let selection = selectedId;
    if (selection === null || !entryOf(selection)) {
      selection = initialSessionId !== null && entryOf(initialSessionId) ? initialSessionId : String(timeline[0]!.session_id);
      setSelectedId(selection);
    }
    // A reload of the same session's timeline never overwrites the draft.
    if (selection !== lastLoaded.current) {
      setDraft(entryOf(selection)?.note_full ?? '');
      lastLoaded.current = selection;
    }
  }, [timeline, selectedId, initialSessionId, entryOf]);

  const selectedEntry = entryOf(selectedId);
  const dirty = selectedEntry !== null && draft !== (selectedEntry.note_full ?? '');
  const discard = useUnsavedChangesGuard(dirty);

  const selectSession = useCallback((id: string) => discard.guard(() => setSelectedId(id)), [discard]);

  const save = useCallback(async () => {
    if (!dirty || saving || selectedId === null) return;
    setSaving(true);
    try {
      await sessionsApi.updateSessionNote(selectedId, draft);
      await client.invalidateQueries({ queryKey: queryKeys.patients.timeline(patientId) });
      toast.success(t('patients.detail.notes.saved'));
    } catch (error) {
      toast.error(error instanceof CommandError ? t(error.message) : t('patients.detail.notes.error_save'));
    } finally {
      setSaving(false);
    }
  }, [client, dirty, draft, patientId, saving, selectedId]);

  return { selectedId, selectedEntry, draft, saving, dirty, setDraft, selectSession, save, discard };
}
