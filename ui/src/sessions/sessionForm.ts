// The session form's values and its own rules, apart from rendering.
import { VALIDATION_MESSAGE_KEYS } from '@/api/errors';
import { normalizeSessionDateStart, parseDateValue } from '@/i18n/dates';
import type { PatientSummary, SessionInput, SessionRecord, SessionTariff } from './types';

// Every value kept as text; converted when sent.
export interface SessionFormState {
  patientId: string;
  dateStart: string; // the value of a local date-time input
  durationMin: string;
  modality: string;
  motive: string;
  status: string;
  paymentStatus: string;
  tariffId: string;
  paymentMethod: string;
}

export const emptySessionForm: Readonly<SessionFormState> = Object.freeze({
  patientId: '',
  dateStart: '',
  durationMin: '45',
  modality: 'in_person',
  motive: 'follow_up',
  status: 'to_do',
  paymentStatus: 'unpaid',
  tariffId: '',
  paymentMethod: '',
});

export const MIN_DURATION = 15;
export const MAX_DURATION = 300;

const pad = (n: number) => String(n).padStart(2, '0');

export function dateTimeLocalValue(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// A stored start as the value of a local date-time input; an unreadable
// text gives an empty value.
export function toDateTimeLocalValue(stored: string | null | undefined): string {
  const date = parseDateValue(stored ?? '');
  return date ? dateTimeLocalValue(date) : '';
}

export function nowForInput(now: Date = new Date()): string {
  return dateTimeLocalValue(now);
}

// The ended test of the list applied to the form's values.
export function formSessionEnded(form: Pick<SessionFormState, 'dateStart' | 'durationMin'>, now: Date = new Date()): boolean {
  const start = parseDateValue(form.dateStart);
  const minutes = Number.parseInt(form.durationMin, 10);
  if (!start || !Number.isFinite(minutes) || minutes <= 0) return false;
  return now.getTime() >= start.getTime() + minutes * 60_000;
}

export function sessionDurationError(durationText: string): string | null {
  const minutes = Number.parseInt(durationText, 10);
  if (!Number.isFinite(minutes)) return null;
  if (minutes < MIN_DURATION) return 'sessions.form.validation.duration_min_not_reached';
  if (minutes > MAX_DURATION) return 'sessions.form.validation.duration_max_exceeded';
  return null;
}

export interface FormViolation {
  field: keyof SessionFormState;
  key: string;
}

// The form's own rules, in the order they are reported.
export function validateSessionForm(form: SessionFormState, hasEnded: boolean): FormViolation[] {
  const violations: FormViolation[] = [];
  const duration = sessionDurationError(form.durationMin);
  if (duration) violations.push({ field: 'durationMin', key: duration });
  if (!hasEnded && form.status !== 'to_do' && form.status !== 'cancelled') {
    violations.push({ field: 'status', key: 'sessions.form.validation.future_status_to_do_only' });
  }
  if (hasEnded && form.status === 'to_do') {
    violations.push({ field: 'status', key: 'sessions.form.validation.past_status_requires_result' });
  }
  if (form.paymentStatus === 'paid' && form.tariffId === '') {
    violations.push({ field: 'tariffId', key: 'sessions.form.validation.paid_requires_tariff' });
  }
  return violations;
}

// The error a save shows for the form's own violations: the first one that
// is not about the duration (a duration violation alone shows only under its
// field, and still stops the save).
export function blockingFormError(violations: readonly FormViolation[]): string | null {
  return violations.find((v) => v.field !== 'durationMin')?.key ?? null;
}

// What the core's refusal becomes in the error box: the text without the
// leading field name in square brackets.
export function stripFieldTag(message: string): string {
  return message.replace(/^\s*\[[^\]]*\]\s*/, '');
}

// A dictionary key (it holds a ".") is translated; one of the core's rule
// sentences shows the interface's own text for it; any other sentence of the
// core is shown as it came.
export function formErrorText(error: string, t: (key: string) => string): string {
  const known = Object.hasOwn(VALIDATION_MESSAGE_KEYS, error) ? VALIDATION_MESSAGE_KEYS[error] : undefined;
  if (known) return t(known);
  return error.includes('.') ? t(error) : error;
}

export function buildSessionInput(form: SessionFormState): SessionInput {
  const method = form.paymentMethod.trim();
  return {
    patient_id: Number.parseInt(form.patientId, 10),
    date_start: normalizeSessionDateStart(form.dateStart),
    duration_min: Number.parseInt(form.durationMin, 10),
    modality: form.modality,
    motive: form.motive,
    status: form.status,
    payment_status: form.paymentStatus,
    tariff_id: form.tariffId === '' ? null : Number.parseInt(form.tariffId, 10),
    payment_method: method === '' ? null : method,
  };
}

export function formFromSession(session: SessionRecord): SessionFormState {
  return {
    patientId: String(session.patient_id),
    dateStart: toDateTimeLocalValue(session.date_start),
    durationMin: String(session.duration_min),
    modality: session.modality,
    motive: session.motive,
    status: session.status,
    paymentStatus: session.payment_status,
    tariffId: session.tariff_id == null ? '' : String(session.tariff_id),
    paymentMethod: session.payment_method ?? '',
  };
}

export function preferredTariffIdOf(filtered: readonly SessionTariff[]): string {
  const preferred = filtered.find((t) => t.is_default) ?? filtered[0];
  return preferred ? String(preferred.id) : '';
}

export function patientOptionLabel(patient: Pick<PatientSummary, 'first_name' | 'last_name' | 'email'>): string {
  const name = `${patient.first_name ?? ''} ${patient.last_name ?? ''}`.trim();
  const email = (patient.email ?? '').trim();
  return email === '' ? name : `${name} (${email})`;
}

// The patients the search box offers: those whose option label holds the
// search (ignoring case), ordered by last name then first name as the
// interface language sorts them (accents count as their letters: BÉZIER
// before BRÛLÉ).
export function filterPatients<P extends PatientSummary>(patients: readonly P[], search: string, locale = 'fr-FR'): P[] {
  const needle = search.trim().toLowerCase();
  const matching = needle === '' ? [...patients] : patients.filter((p) => patientOptionLabel(p).toLowerCase().includes(needle));
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  return matching.sort(
    (a, b) =>
      collator.compare(a.last_name ?? '', b.last_name ?? '') ||
      collator.compare(a.first_name ?? '', b.first_name ?? '') ||
      a.id - b.id,
  );
}

// The automatic status of a form whose start moved across "now".
export function statusForEnded(status: string, hasEnded: boolean): string {
  if (hasEnded && status === 'to_do') return 'completed';
  if (!hasEnded && status !== 'to_do' && status !== 'cancelled') return 'to_do';
  return status;
}
