import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { describeError } from '@/app/describeError';
import { toast } from '@/components/ui';
import { currentLanguage, isDictionaryKey, t } from '@/i18n/i18n';
import { useLeaveGuard, useUnsavedChangesGuard } from '@/lib/useUnsavedChangesGuard';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import type { MentionWithContext } from '@/api/contract.gen';
import { parseDateValue } from '@/i18n/dates';
import type { PatientSessionTimelineEntry } from '../types';

const NO_ENTRIES: readonly PatientSessionTimelineEntry[] = Object.freeze([]);

// The selection and draft rules, apart from React: which session is shown
// for a timeline, and whether its note must be copied into the draft.
export function resolveSelection(
  timeline: readonly PatientSessionTimelineEntry[],
  selected: number | null,
  initial: number | null,
): number | null {
  if (timeline.length === 0) return null;
  const has = (id: number | null) => id !== null && timeline.some((entry) => entry.session_id === id);
  if (has(selected)) return selected;
  return has(initial) ? initial : timeline[0]!.session_id;
}

// The session whose note a mention is in. A mention knows its note's session
// time, not its session: the session of the patient that starts at that
// instant (a note's time is its session's start).
export function sessionOfMention(
  timeline: readonly Pick<PatientSessionTimelineEntry, 'session_id' | 'date_start'>[],
  mention: Pick<MentionWithContext, 'session_date'>,
): number | null {
  if (mention.session_date === null) return null;
  const entry = timeline.find((e) => parseDateValue(e.date_start)?.getTime() === mention.session_date);
  return entry ? entry.session_id : null;
}

export const noteOf = (entry: PatientSessionTimelineEntry | undefined) => entry?.note_full ?? '';

// The toast of a failed save: the error's message as it came from the core,
// shown as it is (never formatted as a message pattern); a message that is a
// key of the dictionary (the command client's "error.not_found", a key the
// core sends) shows the interface's text for it. A rejection that is no
// error gives the screen's own text.
export function noteSaveErrorText(failure: unknown): string {
  if (!(failure instanceof Error) || failure.message.trim() === '') return t('patients.detail.notes.error_save');
  const message = describeError(failure);
  return isDictionaryKey(currentLanguage(), message) ? t(message) : message;
}

// The notes state of one patient record: it lives with the record so that it
// survives switching tabs, and is dropped with it. Saving happens only on
// request; switching sessions with unsaved changes asks first.
export function usePatientNotes(patientId: string, initialSessionId?: string | null) {
  const queryClient = useQueryClient();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const timelineQuery = useQuery({
    queryKey: queryKeys.patients.timeline(patientId),
    queryFn: () => patientsApi.getTimeline(patientId),
    enabled: unlocked && /^\d+$/.test(patientId),
  });
  const timeline = timelineQuery.data ?? NO_ENTRIES;
  const initial = initialSessionId && /^\d+$/.test(initialSessionId) ? Number(initialSessionId) : null;

  const [selectedSessionId, setSelectedSessionId] = useState<number | null>(initial);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const lastLoaded = useRef<number | null>(null);

  // An initial session given to the record becomes the selection.
  useEffect(() => {
    if (initial !== null) setSelectedSessionId(initial);
  }, [initial]);

  useEffect(() => {
    if (!timelineQuery.isSuccess) return;
    const next = resolveSelection(timeline, selectedSessionId, initial);
    if (next !== selectedSessionId) {
      setSelectedSessionId(next);
      return;
    }
    if (next === null) {
      lastLoaded.current = null;
      setDraft('');
      return;
    }
    // A reload of the same selection never overwrites the draft.
    if (lastLoaded.current !== next) {
      lastLoaded.current = next;
      setDraft(noteOf(timeline.find((entry) => entry.session_id === next)));
    }
  }, [timelineQuery.isSuccess, timeline, selectedSessionId, initial]);

  const selectedEntry = timeline.find((entry) => entry.session_id === selectedSessionId);
  const dirty = selectedEntry !== undefined && draft !== noteOf(selectedEntry);
  const guard = useUnsavedChangesGuard(dirty);
  // A clinical note is never lost without a word: leaving the record, the
  // page or the application asks the same question as switching sessions.
  const storedNote = noteOf(selectedEntry);
  useLeaveGuard(
    guard,
    useCallback(() => setDraft(storedNote), [storedNote]),
  );

  const selectSession = useCallback(
    (sessionId: number) => {
      if (sessionId === selectedSessionId) return;
      guard.guard(() => setSelectedSessionId(sessionId));
    },
    [guard, selectedSessionId],
  );

  // The concept chosen in the concepts panel (none at first).
  const [selectedConceptId, setSelectedConceptId] = useState<string | null>(null);
  const openMentionNote = useCallback(
    (mention: MentionWithContext) => {
      const sessionId = sessionOfMention(timeline, mention);
      if (sessionId !== null) selectSession(sessionId);
    },
    [timeline, selectSession],
  );

  const save = useCallback(async () => {
    if (selectedSessionId === null || !dirty || saving) return;
    setSaving(true);
    try {
      await sessionsApi.updateSessionNote(String(selectedSessionId), draft);
      await queryClient.invalidateQueries({ queryKey: queryKeys.patients.timeline(patientId) });
      toast.success(t('patients.detail.notes.saved'));
    } catch (failure) {
      toast.error(noteSaveErrorText(failure));
    } finally {
      setSaving(false);
    }
  }, [selectedSessionId, dirty, saving, draft, queryClient, patientId]);

  return {
    patientId,
    timeline,
    isLoading: timelineQuery.isLoading,
    isError: timelineQuery.isError,
    selectedSessionId,
    selectedEntry,
    draft,
    setDraft,
    dirty,
    saving,
    selectSession,
    save,
    guard,
    selectedConceptId,
    setSelectedConceptId,
    openMentionNote,
  };
}

export type PatientNotesState = ReturnType<typeof usePatientNotes>;
