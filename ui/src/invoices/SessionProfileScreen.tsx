import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ArrowLeft, CircleAlert, FileText, Mail, RefreshCw, RotateCcw, Trash2, Upload, UserRound } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { Link, useLocation, useNavigate, useParams } from 'react-router';
import type { SessionProfile } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { Button, Card, ConfirmDialog, DialogActions, Field, Modal, Skeleton, toast } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { formatMoney, toMoney, type Money } from '@/money';
import { useFormatters } from '@/money/react';
import { compatibleTariffs } from '@/sessions/bulk';
import { usePaymentMethods } from '@/sessions/queries';
import { SessionFormFields } from '@/sessions/SessionFormFields';
import { EMAIL_DELIVERY_UPDATED_EVENT } from '@/sessions/useSessionList';
import {
  buildSessionInput,
  formSessionEnded,
  sessionDurationError,
  statusForEnded,
  toDateTimeLocalValue,
  validateSessionForm,
  type SessionFormState,
} from '@/sessions/sessionForm';
import type { SessionTariff } from '@/sessions/types';
import { useTariffs } from '@/tariffs/useTariffs';
import { asListRow } from './billing';
import { InvoiceGenerationDialogs } from './BillingDialogs';
import { useEmailQueueStore } from './emailQueueStore';
import { PortalDepositDialog, depositTargetOf, hasDepositableInvoice, isEuroSession, usePortalDeposit } from './portalDeposit';
import { sessionHistory, type HistoryEntry } from './sessionHistory';
import { useInvoiceGeneration } from './useInvoiceGeneration';

export const sessionProfileKey = (id: string) => ['sessions', 'profile', id] as const;

export function isInvoiced(p: Pick<SessionProfile, 'billing_status' | 'invoice_number' | 'invoice_file_path'>): boolean {
  return p.billing_status === 'invoiced' || p.billing_status === 'paid' || !!p.invoice_number || !!p.invoice_file_path;
}

export function formFromProfile(p: SessionProfile): SessionFormState {
  return {
    patientId: String(p.patient_id),
    dateStart: toDateTimeLocalValue(p.date_start),
    durationMin: String(p.duration_min),
    modality: p.modality === 'remote' ? 'remote' : 'in_person',
    motive: p.motive === 'new_patient' ? 'new_patient' : 'follow_up',
    status: ['to_do', 'cancelled', 'no_show', 'completed'].includes(p.status) ? p.status : 'completed',
    paymentStatus: p.payment_status === 'paid' ? 'paid' : 'unpaid',
    paymentMethod: p.payment_method ?? '',
    tariffId: p.tariff_id == null ? '' : String(p.tariff_id),
  };
}

// The price the profile shows for the form's tariff: a newly chosen tariff's
// own amount; else what the invoice billed; else the session's amount.
export function profilePrice(p: SessionProfile, tariffId: string, tariffs: readonly SessionTariff[]): Money | null {
  const tariff = tariffs.find((t) => String(t.id) === tariffId);
  if (!tariff) return null;
  if (tariffId !== (p.tariff_id == null ? '' : String(p.tariff_id))) return toMoney(tariff.amount, tariff.currency || 'EUR');
  if ((p.billing_status === 'invoiced' || p.billing_status === 'paid') && p.billed_amount != null) {
    return toMoney(p.billed_amount, p.currency);
  }
  if (p.tariff_amount != null) return toMoney(p.tariff_amount, p.currency);
  return toMoney(tariff.amount, tariff.currency);
}

// The key of the toast for a refused save, from the refusal's text.
export function saveErrorKey(failure: unknown): string {
  const message =
    typeof failure === 'string'
      ? failure
      : failure && typeof (failure as { message?: unknown }).message === 'string'
        ? (failure as { message: string }).message
        : '';
  if (message.includes('future sessions must use to_do or cancelled status')) {
    return 'sessions.form.validation.future_status_to_do_only';
  }
  if (message.includes('to_do status is only allowed for future sessions')) {
    return 'sessions.form.validation.past_status_requires_result';
  }
  if (message.includes('a tariff is required to mark a session as paid')) {
    return 'sessions.form.validation.paid_requires_tariff';
  }
  if (message.includes('overlap')) return 'sessions.form.validation.overlap';
  return 'sessions.profile.save_error';
}

function History({ entries }: { entries: readonly HistoryEntry[] }) {
  const t = useT();
  return (
    <section className="session-profile__box" aria-labelledby="session-history-title">
      <h2 id="session-history-title" className="billing-prompt__heading">
        {t('sessions.profile.history_title')}
      </h2>
      {entries.length === 0 ? (
        <p className="muted">{t('sessions.profile.history_empty')}</p>
      ) : (
        <ol className="session-history">
          {entries.map((entry, index) => (
            <li key={`${entry.key}-${entry.date}-${index}`} className="session-history__entry">
              <span className="session-history__dot" aria-hidden="true" />
              <div className="session-history__box">
                <p className="session-history__label">{t(entry.key, entry.values)}</p>
                <p className="session-history__date muted">{formatDateTime(entry.date)}</p>
              </div>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

// "/sessions/:id": one session, its invoice, its fields editable in place
// until it is invoiced, and its history.
export function SessionProfileScreen() {
  const t = useT();
  const { id = '' } = useParams();
  const validId = /^\d+$/.test(id);
  const profile = useQuery({
    queryKey: sessionProfileKey(id),
    queryFn: () => sessionsApi.getProfile(id),
    enabled: validId,
    retry: false,
  });

  if (!validId || profile.isError) {
    return (
      <div className="screen">
        <p role="alert" className="session-profile__load-error">
          <CircleAlert aria-hidden="true" />
          {t('sessions.profile.load_error')}
        </p>
      </div>
    );
  }
  if (profile.isLoading || !profile.data) {
    return (
      <div className="screen" aria-busy="true">
        <p className="muted">{t('sessions.profile.loading')}</p>
        <Skeleton style={{ height: '8rem' }} />
      </div>
    );
  }
  return <LoadedProfile profile={profile.data} reload={() => void profile.refetch()} />;
}

function LoadedProfile({ profile: p, reload }: { profile: SessionProfile; reload: () => void }) {
  const t = useT();
  const { locale } = useFormatters();
  const navigate = useNavigate();
  const location = useLocation();
  const queryClient = useQueryClient();
  const id = String(p.id);
  // The profile carries the list's search: Back returns to the list as it was.
  const backTo = `/sessions${location.search}`;

  const { tariffs } = useTariffs();
  const paymentMethods = usePaymentMethods();
  const updates = useQuery({
    queryKey: ['sessions', 'profile', id, 'updates'],
    queryFn: () => sessionsApi.getUpdateTimeline(id),
    retry: false,
  });
  const deliveries = useQuery({
    queryKey: ['sessions', 'profile', id, 'emails'],
    queryFn: () => invoicesApi.getEmailTimeline(id),
    retry: false,
  });
  const patient = useQuery({
    queryKey: queryKeys.patients.detail(p.patient_id),
    queryFn: () => patientsApi.get(String(p.patient_id)),
    retry: false,
  });

  const invalidate = async () => {
    await Promise.all(
      [queryKeys.sessions.all, queryKeys.patients.all, queryKeys.activity.all].map((key) =>
        queryClient.invalidateQueries({ queryKey: key }),
      ),
    );
  };
  const billing = useInvoiceGeneration(
    () => {
      void invalidate();
      reload();
    },
    { recap: false },
  );
  const deposit = usePortalDeposit();
  const euro = isEuroSession(p);
  const addJob = useEmailQueueStore((s) => s.addJob);
  const [noInvoicePrompt, setNoInvoicePrompt] = useState(false);
  const [sending, setSending] = useState(false);

  // A delivery of the send queue changes the session and its history.
  useEffect(() => {
    const refresh = () => void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
    window.addEventListener(EMAIL_DELIVERY_UPDATED_EVENT, refresh);
    return () => window.removeEventListener(EMAIL_DELIVERY_UPDATED_EVENT, refresh);
  }, [queryClient]);

  const invoiced = isInvoiced(p);
  const [form, setForm] = useState<SessionFormState>(() => formFromProfile(p));
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  useEffect(() => setForm(formFromProfile(p)), [p]);

  // The status choices follow the form's start with the stored duration.
  const endedForStatus = formSessionEnded({ dateStart: form.dateStart, durationMin: String(p.duration_min) });
  useEffect(() => {
    setForm((f) => {
      const status = statusForEnded(f.status, endedForStatus);
      return status === f.status ? f : { ...f, status };
    });
  }, [endedForStatus]);

  const offered = useMemo(
    () => compatibleTariffs(tariffs.filter((tariff) => tariff.is_active), form.status),
    [tariffs, form.status],
  );
  // An invoiced session keeps its stored tariff, so that saving never
  // changes the invoiced price.
  useEffect(() => {
    if (invoiced) return;
    setForm((f) => {
      if (f.tariffId !== '' && offered.some((tariff) => String(tariff.id) === f.tariffId)) return f;
      const next = offered.find((tariff) => tariff.is_default) ?? offered[0];
      const tariffId = next ? String(next.id) : '';
      return tariffId === f.tariffId ? f : { ...f, tariffId };
    });
  }, [offered, invoiced]);

  const entries = useMemo(
    () =>
      sessionHistory(p, updates.data ?? [], deliveries.data ?? [], {
        unknownRecipient: t('sessions.profile.history.unknown_recipient'),
        unknownError: t('common.error_unknown'),
      }),
    [p, updates.data, deliveries.data, t],
  );
  const price = profilePrice(p, form.tariffId, tariffs);
  const selectedTariff = tariffs.find((tariff) => String(tariff.id) === form.tariffId) ?? null;

  const save = async () => {
    const [violation] = validateSessionForm(form, formSessionEnded(form));
    if (violation) {
      toast.error(t(violation.key));
      return;
    }
    setSaving(true);
    try {
      await sessionsApi.update({ ...buildSessionInput(form), id: p.id, patient_id: p.patient_id });
      toast.success(t('sessions.profile.save_success'));
      await invalidate();
      reload();
    } catch (failure) {
      toast.error(t(saveErrorKey(failure)));
    } finally {
      setSaving(false);
    }
  };

  const openInvoice = () => {
    if (!invoiced) {
      void billing.openPrompt([asListRow(p)], 'explicit', 0, 'open');
      return;
    }
    invoicesApi.openFile(id).catch(() => toast.error(translateNow('sessions.actions.open_invoice_error')));
  };

  const resetDisabled = p.email_status === 'sent' || p.billing_status === 'paid' || !(p.billing_status === 'invoiced' || p.invoice_number);
  const resetBilling = async () => {
    try {
      await sessionsApi.resetBilling(id);
      toast.success(t('sessions.actions.reset_billing_success'));
      await invalidate();
      reload();
    } catch {
      toast.error(t('sessions.actions.reset_billing_error'));
    }
  };

  // This session's invoice alone, in the background; the send queue follows it.
  const sendEmail = async () => {
    setSending(true);
    try {
      // Right after an unlock the patient may still be on its way (its read
      // behind the lock was refused): wait for it, rather than take an
      // address not read yet for a missing one.
      const recipient = patient.data ?? (await patient.refetch()).data;
      if (!recipient) {
        toast.error(t('sessions.actions.send_email_error'));
        return;
      }
      if (!recipient.email?.trim()) {
        toast.error(t('sessions.actions.send_email_missing_email'));
        return;
      }
      const jobId = await invoicesApi.enqueueEmailBatch({
        sessionIds: [p.id],
        includePriorUnsent: false,
        autoGenerateMissing: false,
        sendMode: 'per_invoice',
      });
      addJob(jobId);
      toast.success(t('sessions.actions.send_email_queued'));
      reload();
    } catch {
      toast.error(t('sessions.actions.send_email_error'));
    } finally {
      setSending(false);
    }
  };
  const generateAndSend = async () => {
    setNoInvoicePrompt(false);
    if (await billing.generateNow([p.id])) await sendEmail();
  };

  const deleteSession = async () => {
    if (invoiced) {
      toast.error(t('sessions.delete.blocked_invoiced'));
      setConfirmDelete(false);
      return;
    }
    setDeleting(true);
    try {
      await sessionsApi.delete(id);
      await invalidate();
      toast.success(t('sessions.delete.success'));
      void navigate(backTo);
    } catch {
      toast.error(t('sessions.delete.error'));
      setConfirmDelete(false);
    } finally {
      setDeleting(false);
    }
  };

  const openPatient = () => {
    if (!patient.data) toast.error(t('sessions.profile.patient_deleted'));
    else void navigate(`/patients/${patient.data.id}`);
  };

  return (
    <div className="screen session-profile">
      <header className="session-profile__header">
        <div>
          <h1 className="session-profile__title">{t('sessions.profile.title', { id: p.id })}</h1>
          <p className="muted">{formatDateTime(p.date_start)}</p>
        </div>
        <Button variant="outline" asChild>
          <Link to={backTo}>
            <ArrowLeft aria-hidden="true" />
            {t('sessions.profile.back_to_list')}
          </Link>
        </Button>
      </header>

      <Card>
        <section className="session-profile__box session-profile__patient" aria-labelledby="session-patient-title">
          <div className="session-profile__box-head">
            <h2 id="session-patient-title" className="billing-prompt__heading">
              {t('sessions.profile.patient_summary')}
            </h2>
            <Button variant="outline" size="sm" onClick={openPatient}>
              <UserRound aria-hidden="true" />
              {t('sessions.profile.open_patient_profile')}
            </Button>
          </div>
          <p className="session-profile__patient-name">{p.patient_display_name}</p>
          <p className="muted">{patient.data?.email || '—'}</p>
          <p className="muted">{patient.data?.phone || '—'}</p>
        </section>
      </Card>

      <Card>
        <section aria-label={t('sessions.profile.invoice')} className="session-profile__invoice">
          <h2 className="billing-prompt__heading">{t('sessions.profile.invoice')}</h2>
          <p>
            {t(`sessions.billing_status.${p.billing_status === 'paid' || p.billing_status === 'invoiced' ? p.billing_status : 'pending'}`)}
            {p.invoice_number ? <strong className="tabular-nums"> · {p.invoice_number}</strong> : null}
          </p>
          <div className="billing-recap__actions">
            <Button variant="outline" onClick={openInvoice} disabled={billing.generating}>
              <FileText aria-hidden="true" />
              {t('sessions.actions.open_invoice')}
            </Button>
            <Button
              variant="outline"
              onClick={() => void billing.openPrompt([asListRow(p)], 'explicit', 0, 'regenerate')}
              disabled={billing.generating}
            >
              <RefreshCw aria-hidden="true" />
              {t('sessions.profile.regenerate_invoice')}
            </Button>
            <Button variant="outline" onClick={() => void resetBilling()} disabled={resetDisabled}>
              <RotateCcw aria-hidden="true" />
              {t('sessions.actions.reset_billing')}
            </Button>
            <Button
              variant="outline"
              onClick={() => (invoiced ? void sendEmail() : setNoInvoicePrompt(true))}
              disabled={sending || billing.generating}
            >
              <Mail aria-hidden="true" />
              {sending ? t('sessions.actions.sending_email') : t('sessions.actions.send_email')}
            </Button>
            {hasDepositableInvoice(p) ? (
              <Button
                variant="outline"
                onClick={() => void deposit.requestDeposit(depositTargetOf({ ...p, session_id: p.id }))}
                disabled={!euro || deposit.isConfirming}
                title={euro ? undefined : t('patients.portal.deposit.non_eur_unavailable')}
              >
                <Upload aria-hidden="true" />
                {t('sessions.actions.deposit_to_portal')}
              </Button>
            ) : null}
          </div>
          {hasDepositableInvoice(p) && !euro ? (
            <p className="muted session-profile__note">{t('patients.portal.deposit.non_eur_unavailable')}</p>
          ) : null}
        </section>
      </Card>

      <Card>
        <section className="session-profile__box" aria-labelledby="session-fields-title">
          <h2 id="session-fields-title" className="billing-prompt__heading">
            {t('sessions.profile.session_fields')}
          </h2>
          {invoiced ? (
            <p className="billing-notice" role="note">
              {t('invoice.immutability.notice')}
            </p>
          ) : null}
          <SessionFormFields
            form={form}
            setForm={setForm}
            filteredTariffs={invoiced && selectedTariff ? [selectedTariff] : offered}
            paymentMethods={paymentMethods}
            hasCurrentSessionEnded={endedForStatus}
            durationError={sessionDurationError(form.durationMin)}
            handleSelectChange={(field, value) => setForm((f) => ({ ...f, [field]: value }))}
            disabled={invoiced}
            motiveEditable={false}
            selectedTariff={selectedTariff}
            idPrefix="profile"
            gridClassName="session-profile__fields"
            trailingField={
              price ? (
                <Field label={t('sessions.profile.tariff_amount')} labelId="profile-price-label">
                  <output className="tabular-nums" aria-labelledby="profile-price-label" data-testid="session-profile-price">
                    {formatMoney(price, locale)}
                  </output>
                </Field>
              ) : null
            }
          />
          <div className="session-profile__form-actions">
            <Button
              variant="destructive"
              onClick={() => setConfirmDelete(true)}
              disabled={invoiced}
              title={invoiced ? t('sessions.delete.blocked_invoiced') : undefined}
            >
              <Trash2 aria-hidden="true" />
              {t('sessions.delete.title')}
            </Button>
            <div className="session-profile__form-actions-end">
              <Button
                variant="outline"
                disabled={saving || invoiced}
                onClick={() => {
                  setForm(formFromProfile(p));
                  toast.info(t('sessions.profile.discard_changes_success'));
                }}
              >
                {t('sessions.profile.discard_changes')}
              </Button>
              <Button onClick={() => void save()} disabled={saving || invoiced}>
                {saving ? t('sessions.form.saving') : t('sessions.profile.save')}
              </Button>
            </div>
          </div>
        </section>
      </Card>

      <Card>
        <History entries={entries} />
      </Card>

      <InvoiceGenerationDialogs billing={billing} />
      <PortalDepositDialog deposit={deposit} />
      <Modal
        isOpen={noInvoicePrompt}
        onClose={() => setNoInvoicePrompt(false)}
        size="sm"
        title={t('sessions.send_email_prompt.no_invoice_title')}
        description={t('sessions.send_email_prompt.no_invoice_description')}
        footer={
          <DialogActions
            onCancel={() => setNoInvoicePrompt(false)}
            onConfirm={() => void generateAndSend()}
            confirmLabel={t('sessions.send_email_prompt.generate_and_send')}
          />
        }
      >
        <p className="billing-notice billing-notice--warning" role="note">
          {t('sessions.billing_prompt.lock_warning')}
        </p>
      </Modal>
      <ConfirmDialog
        open={confirmDelete}
        title={t('sessions.delete.title')}
        description={t('sessions.delete.confirm_named', { date: formatDateTime(p.date_start), patient: p.patient_display_name })}
        confirmLabel={t('common.delete')}
        cancelLabel={t('common.cancel')}
        variant="destructive"
        isConfirming={deleting}
        onConfirm={() => void deleteSession()}
        onCancel={() => setConfirmDelete(false)}
      />
    </div>
  );
}
