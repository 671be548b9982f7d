import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { calendarApi } from '@/api/calendar';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { toast } from '@/components/ui';
import { localeFor, t } from '@/i18n/i18n';
import { useLanguage } from '@/i18n/react';
import { compatibleTariffs } from './bulk';
import {
  blockingFormError,
  buildSessionInput,
  emptySessionForm,
  filterPatients,
  formFromSession,
  formSessionEnded,
  nowForInput,
  patientOptionLabel,
  preferredTariffIdOf,
  statusForEnded,
  stripFieldTag,
  validateSessionForm,
  type SessionFormState,
} from './sessionForm';
import type { PatientSummary, SessionTariff } from './types';

// An event of the practitioner's own calendar that the slot overlaps.
export interface SlotConflict {
  summary?: string | null;
  agenda_name?: string | null;
}

export interface ConfirmDeleteState {
  open: boolean;
  sessionId: string | null;
}

const CLOSED_DELETE: ConfirmDeleteState = { open: false, sessionId: null };

// The state and rules of the create and edit dialog: the form's own checks
// before anything is sent, the motive from the patient's history, the
// tariff that fits the status, the calendar check, then the core's verdict.
export function useSessionForm({ patients, tariffs }: { patients: readonly PatientSummary[]; tariffs: readonly SessionTariff[] }) {
  const [dialogOpen, setDialogOpen] = useState(false);
  const [editingSessionId, setEditingSessionId] = useState<string | null>(null);
  const [form, setForm] = useState<SessionFormState>({ ...emptySessionForm });
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [calendarConflicts, setCalendarConflicts] = useState<SlotConflict[]>([]);
  const conflictsAcknowledged = useRef(false);
  const [forceNewPatientMotive, setForceNewPatientMotive] = useState(false);
  const [checkingPatientHistory, setCheckingPatientHistory] = useState(false);
  const [patientSearch, setPatientSearch] = useState('');
  const [showPatientDropdown, setShowPatientDropdown] = useState(false);
  const [confirmDeleteState, setConfirmDeleteState] = useState<ConfirmDeleteState>(CLOSED_DELETE);
  const editingRef = useRef<string | null>(null);
  editingRef.current = editingSessionId;
  // The history answer arrives later: it reads the lists as they are then.
  const lists = useRef({ patients, tariffs });
  lists.current = { patients, tariffs };

  const hasCurrentSessionEnded = formSessionEnded(form);
  const filteredTariffs = useMemo(() => compatibleTariffs(tariffs, form.status), [tariffs, form.status]);
  const preferredTariffId = preferredTariffIdOf(filteredTariffs);
  const locale = localeFor(useLanguage());
  const filteredPatients = useMemo(() => filterPatients(patients, patientSearch, locale), [patients, patientSearch, locale]);
  const patientsById = useMemo(() => new Map(patients.map((p) => [String(p.id), p])), [patients]);
  const selectedTariff = filteredTariffs.find((tariff) => String(tariff.id) === form.tariffId) ?? null;

  const patientQuery = useQuery({
    queryKey: queryKeys.patients.detail(form.patientId),
    queryFn: () => patientsApi.get(form.patientId),
    enabled: dialogOpen && /^\d+$/.test(form.patientId),
  });
  const patientExpectedCurrency = patientQuery.data?.expected_currency ?? null;

  const clearConflicts = useCallback(() => {
    setCalendarConflicts([]);
    conflictsAcknowledged.current = false;
  }, []);

  // The status follows the start across "now".
  useEffect(() => {
    if (!dialogOpen) return;
    setForm((f) => {
      const status = statusForEnded(f.status, hasCurrentSessionEnded);
      return status === f.status ? f : { ...f, status };
    });
  }, [dialogOpen, hasCurrentSessionEnded]);

  // A session carries a tariff that fits its status whenever one exists.
  // Nothing is decided before the tariffs have arrived.
  useEffect(() => {
    if (!dialogOpen || tariffs.length === 0) return;
    const fits = form.tariffId !== '' && filteredTariffs.some((tariff) => String(tariff.id) === form.tariffId);
    if (!fits && form.tariffId !== preferredTariffId && (form.tariffId !== '' || preferredTariffId !== '')) {
      setForm((f) => ({ ...f, tariffId: preferredTariffId }));
    }
  }, [dialogOpen, tariffs.length, form.tariffId, filteredTariffs, preferredTariffId]);

  // The search box shows the chosen patient while it is empty.
  useEffect(() => {
    if (!dialogOpen || form.patientId === '' || patientSearch !== '') return;
    const patient = patientsById.get(form.patientId);
    if (patient) setPatientSearch(patientOptionLabel(patient));
  }, [dialogOpen, form.patientId, patientSearch, patientsById]);

  // A new start or duration needs a new calendar check.
  useEffect(() => {
    clearConflicts();
  }, [form.dateStart, form.durationMin, clearConflicts]);

  const checkPatientHistory = useCallback(
    async (patientId: string) => {
      setCheckingPatientHistory(true);
      try {
        const timeline = await patientsApi.getTimeline(patientId);
        const editing = editingRef.current;
        const others = timeline.filter((entry) => String(entry.session_id) !== editing);
        const motive = others.length === 0 ? 'new_patient' : 'follow_up';
        const patient = lists.current.patients.find((p) => String(p.id) === patientId);
        setForm((f) => {
          const usable = compatibleTariffs(lists.current.tariffs, f.status);
          const own = usable.find((tariff) => tariff.id === patient?.default_tariff_id);
          return { ...f, motive, tariffId: own ? String(own.id) : f.tariffId };
        });
        setForceNewPatientMotive(true);
      } catch {
        // Without the history the motive stays editable.
      } finally {
        setCheckingPatientHistory(false);
      }
    },
    [],
  );

  const handleAdd = useCallback(
    (patientId?: string | null) => {
      setEditingSessionId(null);
      editingRef.current = null;
      setForm({ ...emptySessionForm, dateStart: nowForInput(), patientId: patientId ?? '' });
      setFormError(null);
      clearConflicts();
      setForceNewPatientMotive(false);
      setPatientSearch('');
      setShowPatientDropdown(false);
      setDialogOpen(true);
      if (patientId) void checkPatientHistory(patientId);
    },
    [checkPatientHistory, clearConflicts],
  );

  const handleEdit = useCallback(
    async (sessionId: string) => {
      setEditingSessionId(sessionId);
      editingRef.current = sessionId;
      setFormError(null);
      setForceNewPatientMotive(true);
      try {
        const session = await sessionsApi.get(sessionId);
        setForm(formFromSession(session));
        clearConflicts();
        setPatientSearch('');
        setShowPatientDropdown(false);
        setDialogOpen(true);
      } catch {
        toast.error(t('sessions.edit.error_loading'));
      }
    },
    [clearConflicts],
  );

  const handleClose = useCallback(() => {
    setDialogOpen(false);
    clearConflicts();
  }, [clearConflicts]);

  const handleSelectChange = useCallback((field: keyof SessionFormState, value: string) => {
    setForm((f) => ({ ...f, [field]: value }));
  }, []);

  const handleSubmit = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      setFormError(null);
      setSaving(true);
      try {
        if (form.patientId === '') {
          setFormError('sessions.form.validation.patient_required');
          return;
        }
        const violations = validateSessionForm(form, formSessionEnded(form));
        if (violations.length > 0) {
          setFormError(blockingFormError(violations));
          return;
        }
        const input = buildSessionInput(form);
        if (!conflictsAcknowledged.current) {
          try {
            const events = await calendarApi.checkConflictsForSlot(input.date_start, input.duration_min);
            if (Array.isArray(events) && events.length > 0) {
              setCalendarConflicts(events);
              conflictsAcknowledged.current = true;
              return;
            }
          } catch {
            // Without the calendar check the save goes on.
          }
        }
        try {
          if (editingSessionId) {
            await sessionsApi.update({ ...input, id: Number.parseInt(editingSessionId, 10) });
            toast.success(t('sessions.profile.save_success'));
          } else {
            await sessionsApi.create(input);
          }
          clearConflicts();
          setDialogOpen(false);
        } catch (failure) {
          const message = failure instanceof Error && failure.message !== '' ? failure.message : 'sessions.save.error';
          console.warn('[useSessionForm] handleSubmit error (raw):', message);
          setFormError(stripFieldTag(message));
        }
      } finally {
        setSaving(false);
      }
    },
    [form, editingSessionId, clearConflicts],
  );

  const openConfirmDelete = useCallback((sessionId: string) => setConfirmDeleteState({ open: true, sessionId }), []);
  const closeConfirmDelete = useCallback(() => setConfirmDeleteState(CLOSED_DELETE), []);
  const handleConfirmDelete = useCallback(async () => {
    const id = confirmDeleteState.sessionId;
    if (!id) return;
    try {
      await sessionsApi.delete(id);
      toast.success(t('sessions.delete.success'));
    } catch {
      toast.error(t('sessions.delete.error'));
    } finally {
      setConfirmDeleteState(CLOSED_DELETE);
    }
  }, [confirmDeleteState.sessionId]);

  return {
    dialogOpen,
    setDialogOpen,
    editingSessionId,
    form,
    setForm,
    formError,
    saving,
    calendarConflicts,
    forceNewPatientMotive,
    checkingPatientHistory,
    hasCurrentSessionEnded,
    filteredTariffs,
    preferredTariffId,
    filteredPatients,
    patientsById,
    selectedTariff,
    patientExpectedCurrency,
    patientSearch,
    setPatientSearch,
    showPatientDropdown,
    setShowPatientDropdown,
    confirmDeleteState,
    openConfirmDelete,
    closeConfirmDelete,
    handleAdd,
    handleEdit,
    handleSubmit,
    handleClose,
    handleConfirmDelete,
    handleSelectChange,
    checkPatientHistory,
  };
}

export type SessionFormController = ReturnType<typeof useSessionForm>;
