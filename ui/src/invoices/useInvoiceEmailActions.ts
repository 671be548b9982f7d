import { useCallback, useMemo, useRef, useState } from 'react';
import type { EmailSendPlan, EmailSendPreview } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { patientsApi } from '@/api/patients';
import { sessionsApi } from '@/api/sessions';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import type { SelectionScope } from '@/sessions/bulk';
import type { SessionListItem } from '@/sessions/types';
import { asListRow, patientsWithoutEmail } from './billing';
import { useEmailQueueStore } from './emailQueueStore';
import type { SendMode } from './emailSend';

export interface EmailAssistantState {
  open: boolean;
  sessionIds: number[];
  sendMode: SendMode;
  scope: SelectionScope;
  excludedCount: number;
  includePriorUnsent: boolean;
  autoGenerateMissing: boolean;
  plan: EmailSendPlan | null;
  // The plan's patients who have no e-mail address: their e-mails cannot leave.
  missingEmailPatientIds: number[];
  busy: boolean;
}

export interface EmailPreviewState {
  open: boolean;
  loadingPatientId: number | null;
  data: EmailSendPreview | null;
}

export type AssistantField = 'includePriorUnsent' | 'autoGenerateMissing';

const closedAssistant: EmailAssistantState = {
  open: false,
  sessionIds: [],
  sendMode: 'per_invoice',
  scope: 'explicit',
  excludedCount: 0,
  includePriorUnsent: false,
  autoGenerateMissing: false,
  plan: null,
  missingEmailPatientIds: [],
  busy: false,
};

const closedPreview: EmailPreviewState = { open: false, loadingPatientId: null, data: null };

export interface UseInvoiceEmailActionsOptions {
  selectedSessions?: ReadonlySet<number>;
  excludedSessions?: ReadonlySet<number>;
  selectionScope?: SelectionScope;
  resolveAllFilteredIds?: (excluded: ReadonlySet<number>) => Promise<number[]>;
}

const NONE: ReadonlySet<number> = new Set();

// A previewed invoice whose session the screen does not list: its file, or,
// when it has none, the billing prompt for that session.
export async function reviewUnlistedInvoice(sessionId: number, bill: (row: SessionListItem) => void): Promise<void> {
  try {
    await invoicesApi.openFile(String(sessionId));
  } catch {
    const profile = await sessionsApi.getProfile(String(sessionId)).catch(() => null);
    if (profile) bill(asListRow(profile));
    else toast.error(t('sessions.actions.open_invoice_error'));
  }
}

// The invoice e-mail flow of a list: the assistant over a plan of the chosen
// sessions, the per-patient preview, and the queued job handed to the send
// queue.
export function useInvoiceEmailActions(options: UseInvoiceEmailActionsOptions = {}) {
  const addJob = useEmailQueueStore((s) => s.addJob);
  const [assistantState, setAssistant] = useState<EmailAssistantState>(closedAssistant);
  const [previewState, setPreview] = useState<EmailPreviewState>(closedPreview);
  const [sendInProgressIds, setSendInProgress] = useState<ReadonlySet<number>>(() => new Set());
  const opening = useRef(new Set<number>());
  const latest = useRef(options);
  latest.current = options;
  const assistantRef = useRef(assistantState);
  assistantRef.current = assistantState;

  // Without ids: the whole filter less the unticked ones, else the ticked
  // ones, else (nothing ticked) the whole filter.
  const targets = useCallback(async (): Promise<number[]> => {
    const {
      selectionScope = 'explicit',
      selectedSessions = NONE,
      excludedSessions = NONE,
      resolveAllFilteredIds,
    } = latest.current;
    if (selectionScope !== 'all_filtered' && selectedSessions.size > 0) return [...selectedSessions];
    return resolveAllFilteredIds ? resolveAllFilteredIds(excludedSessions) : [];
  }, []);

  // Rejects when the plan cannot be made; the caller says so.
  const openEmailAssistant = useCallback(
    async (ids?: readonly (number | string)[], sendMode: SendMode = 'per_invoice') => {
      const chosen = (ids ? [...ids] : await targets()).map((id) => Number(id));
      const [plan, patients] = await Promise.all([
        invoicesApi.analyzePlan(chosen),
        patientsApi.getAll().catch(() => []),
      ]);
      const withoutEmail = patientsWithoutEmail(patients);
      const { selectionScope = 'explicit', excludedSessions = NONE } = latest.current;
      setAssistant({
        ...closedAssistant,
        open: true,
        sessionIds: chosen,
        sendMode,
        scope: selectionScope,
        excludedCount: excludedSessions.size,
        plan,
        missingEmailPatientIds: plan.patients.map((p) => p.patient_id).filter((id) => withoutEmail.has(id)),
      });
    },
    [targets],
  );

  const setAssistantField = useCallback((field: AssistantField, value: boolean) => {
    setAssistant((state) => ({ ...state, [field]: value }));
  }, []);

  const closeAssistant = useCallback(() => setAssistant(closedAssistant), []);
  const closePreview = useCallback(() => setPreview(closedPreview), []);

  const confirmEmailAssistant = useCallback(async () => {
    const state = assistantRef.current;
    if (state.sessionIds.length === 0) return;
    setAssistant((s) => ({ ...s, busy: true }));
    try {
      const jobId = await invoicesApi.enqueueEmailBatch({
        sessionIds: state.sessionIds,
        sendMode: state.sendMode,
        includePriorUnsent: state.includePriorUnsent,
        autoGenerateMissing: state.autoGenerateMissing,
      });
      addJob(jobId);
      setAssistant(closedAssistant);
      toast.success(t('sessions.actions.send_email_queued'));
    } catch {
      setAssistant((s) => ({ ...s, busy: false }));
      toast.error(t('sessions.actions.send_email_error'));
    }
  }, [addJob]);

  // One session's invoice, from a list row: the assistant for it alone; a
  // second click while it opens is ignored.
  const handleSendInvoiceEmail = useCallback(
    async (row: { session_id: number }) => {
      const id = row.session_id;
      if (opening.current.has(id)) return;
      opening.current.add(id);
      setSendInProgress(new Set(opening.current));
      try {
        await openEmailAssistant([id], 'per_invoice');
      } catch {
        toast.error(t('sessions.actions.send_email_error'));
      } finally {
        opening.current.delete(id);
        setSendInProgress(new Set(opening.current));
      }
    },
    [openEmailAssistant],
  );

  const handlePreviewPatientEmail = useCallback(async (patientId: number) => {
    const state = assistantRef.current;
    setPreview((p) => ({ ...p, loadingPatientId: patientId }));
    try {
      const data = await invoicesApi.previewPatient({
        patientId,
        sessionIds: state.sessionIds,
        includePriorUnsent: state.includePriorUnsent,
        autoGenerateMissing: state.autoGenerateMissing,
        sendMode: state.sendMode,
      });
      setPreview({ open: true, loadingPatientId: null, data });
    } catch {
      setPreview((p) => ({ ...p, loadingPatientId: null }));
      toast.error(t('sessions.actions.send_email_error'));
    }
  }, []);

  return useMemo(
    () => ({
      assistantState,
      previewState,
      sendInProgressIds,
      setAssistantField,
      openEmailAssistant,
      confirmEmailAssistant,
      handleSendInvoiceEmail,
      handlePreviewPatientEmail,
      closeAssistant,
      closePreview,
    }),
    [
      assistantState,
      previewState,
      sendInProgressIds,
      setAssistantField,
      openEmailAssistant,
      confirmEmailAssistant,
      handleSendInvoiceEmail,
      handlePreviewPatientEmail,
      closeAssistant,
      closePreview,
    ],
  );
}

export type InvoiceEmailActions = ReturnType<typeof useInvoiceEmailActions>;
