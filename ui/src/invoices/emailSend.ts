// The rules of the invoice e-mail flow that need no screen: what a send plan
// amounts to per patient, how job and delivery errors read, how a body is
// shown, and how the queue's polls are turned into views, toasts and list
// refreshes.
import type { EmailDeliveryRecord, EmailSendJob, EmailSendPlan } from '@/api/contract.gen';
import { parseDateValue } from '@/i18n/dates';
import { smtpFailureText } from '@/i18n/coreTexts';

export type SendMode = 'per_invoice' | 'single_email_per_patient';
export type JobStatus = 'running' | 'completed' | 'failed';

export interface PlanOptions {
  sendMode: SendMode;
  includePriorUnsent: boolean;
  autoGenerateMissing: boolean;
}

export interface PlanRow {
  patient_id: number;
  patient_name: string;
  invoice_count: number;
  email_count: number;
}

// One row per patient of the plan: the distinct sessions that will be
// e-mailed with the chosen options, and how many e-mails carry them.
export function planRows(plan: EmailSendPlan | null, options: PlanOptions): PlanRow[] {
  if (!plan) return [];
  return plan.patients.map((patient) => {
    const ids = new Set(patient.selected_session_ids);
    if (options.includePriorUnsent) patient.prior_unsent_invoice_ids.forEach((id) => ids.add(id));
    if (options.autoGenerateMissing) patient.prior_missing_invoice_ids.forEach((id) => ids.add(id));
    const invoiceCount = ids.size;
    const emailCount = options.sendMode === 'single_email_per_patient' ? Math.min(invoiceCount, 1) : invoiceCount;
    return {
      patient_id: patient.patient_id,
      patient_name: patient.patient_name,
      invoice_count: invoiceCount,
      email_count: emailCount,
    };
  });
}

// The dictionary key for the two refusals the practitioner can act on; a
// mail server's failure is told in the interface's language; any other error
// text is shown as the core wrote it.
export function emailErrorKey(text: string): string | null {
  const lower = text.toLowerCase();
  if (lower.includes('smtp_not_configured')) return 'sessions.actions.smtp_missing.description';
  if (lower.includes('session must be invoiced before sending by email')) return 'sessions.actions.send_email_requires_invoice';
  return null;
}

export function emailErrorText(text: string | null | undefined, t: (key: string, values?: Record<string, string | number>) => string): string {
  if (!text) return '';
  const key = emailErrorKey(text);
  return key ? t(key) : (smtpFailureText(text, t) ?? text);
}

// A plain-text body keeps its line breaks once shown as HTML; a body that
// already holds tags is taken as HTML.
export function plainTextToHtml(text: string | null | undefined): string {
  if (!text || text.trim() === '') return '';
  if (/<\/?[a-z]/i.test(text)) return text;
  return text.replace(/\r\n|\r|\n/g, '<br />');
}

export interface DeliveryView {
  sessionIds: number[];
  status: string;
  recipient: string | null;
  error: string | null;
  sentAt: string;
}

export interface JobView {
  jobId: string;
  status: JobStatus;
  sent: number;
  total: number;
  error: string | null;
  recipient: string | null;
  deliveries: DeliveryView[];
  // What went wrong without failing the job (a plan, an invoice to generate,
  // a delivery that could not be recorded, a session left to another job).
  warnings: string[];
  updatedAt: number;
}

const STATUSES: readonly JobStatus[] = ['running', 'completed', 'failed'];

export function jobViewOf(job: EmailSendJob, now: number): JobView {
  return {
    jobId: job.job_id,
    status: (STATUSES as readonly string[]).includes(job.status) ? (job.status as JobStatus) : 'running',
    sent: job.sent,
    total: job.total,
    error: job.error ?? null,
    recipient: job.recipient ?? null,
    deliveries: (job.deliveries ?? []).map((d: EmailDeliveryRecord) => ({
      sessionIds: d.session_ids,
      status: d.status,
      recipient: d.recipient ?? null,
      error: d.error ?? null,
      sentAt: d.sent_at,
    })),
    warnings: job.warnings ?? [],
    updatedAt: now,
  };
}

export function deliveryKey(jobId: string, delivery: DeliveryView): string {
  return `${jobId}::${delivery.sessionIds.join(',')}::${delivery.recipient ?? ''}::${delivery.sentAt}`;
}

const completedCount = (view: JobView | undefined) => view?.deliveries.filter((d) => d.status === 'completed').length ?? 0;

export type QueueToast = { tone: 'success'; sent: number; total: number } | { tone: 'error'; error: string | null };

// What the panel remembers between polls for the page's life.
export interface PollMemory {
  seenDeliveries: Set<string>;
  lastStatus: Map<string, JobStatus>;
}

export interface PollOutcome {
  views: JobView[];
  toasts: QueueToast[];
  newDeliveries: boolean;
}

// One poll's answer against the previous views: the new views, one toast per
// job that has just ended (never for a job first seen already finished), and
// whether a completed delivery is new (each counted once for the page's life).
export function reconcilePoll(
  jobs: readonly EmailSendJob[],
  previous: Readonly<Record<string, JobView>>,
  memory: PollMemory,
  now: number,
): PollOutcome {
  const views: JobView[] = [];
  const toasts: QueueToast[] = [];
  let newDeliveries = false;
  for (const job of jobs) {
    const view = jobViewOf(job, now);
    views.push(view);
    const before = previous[view.jobId];
    if (completedCount(view) > completedCount(before)) {
      for (const delivery of view.deliveries) {
        if (delivery.status !== 'completed') continue;
        const key = deliveryKey(view.jobId, delivery);
        if (memory.seenDeliveries.has(key)) continue;
        memory.seenDeliveries.add(key);
        newDeliveries = true;
      }
    }
    // A job this page queued is known as running from the start, so it gets
    // its toast even when it ended before the first poll.
    const last = memory.lastStatus.get(view.jobId) ?? before?.status;
    if (last !== undefined && last !== view.status && view.status !== 'running') {
      toasts.push(view.status === 'completed' ? { tone: 'success', sent: view.sent, total: view.total } : { tone: 'error', error: view.error });
    }
    memory.lastStatus.set(view.jobId, view.status);
  }
  return { views, toasts, newDeliveries };
}

export interface FlatDelivery extends DeliveryView {
  jobId: string;
  when: number;
}

// Every job's deliveries in one list, newest first, split by status.
export function deliverySections(jobs: readonly JobView[]): Record<'running' | 'failed' | 'completed', FlatDelivery[]> {
  const all: FlatDelivery[] = [];
  for (const job of jobs) {
    for (const delivery of job.deliveries) {
      const date = parseDateValue(delivery.sentAt);
      all.push({ ...delivery, jobId: job.jobId, when: date ? date.getTime() : job.updatedAt });
    }
  }
  all.sort((a, b) => b.when - a.when);
  return {
    running: all.filter((d) => d.status !== 'completed' && d.status !== 'failed'),
    failed: all.filter((d) => d.status === 'failed'),
    completed: all.filter((d) => d.status === 'completed'),
  };
}

export const QUEUE_POLL_INTERVAL = 1200;
export const QUEUE_AUTO_DISMISS_DELAY = 10000;
export const QUEUE_DETAILS_PAGE_SIZE = 8;
export const EMAIL_PLAN_PAGE_SIZE = 8;
export const QUEUE_PANEL_JOBS = 3;
