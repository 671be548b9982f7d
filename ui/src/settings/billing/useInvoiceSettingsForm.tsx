import { useCallback, useEffect, useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { ConfirmDialog, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useLeaveGuard, useUnsavedChangesGuard, type UnsavedChangesGuard } from '@/lib/useUnsavedChangesGuard';
import { normalizeBillingForm, pickFields, type SettingsFields } from './billingForm';
import { usePractitionerProfile } from './practitionerProfile';
import { useFieldRefusal } from '../useFieldRefusal';
import { refusalText as failureText, useInvoiceSettings } from './useInvoiceSettings';

function sameSettings(a: InvoiceSettings, b: InvoiceSettings): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// What else a tab holds unsaved beside the form (the billing tab's numbering
// and a payment method typed but not added), asked about in the same
// question, and how to drop it once the practitioner agreed.
export interface OtherUnsavedWork {
  unsaved: boolean;
  discard: () => void;
}

const NOTHING_ELSE: OtherUnsavedWork = { unsaved: false, discard: () => {} };

// The form of a settings tab over the invoice settings (billing, mail server,
// e-mail templates): taken once from the stored settings, its own `fields`
// saved onto the latest stored record, and guarded: leaving the tab, the
// screen or the application with changes not saved asks first (the caller
// shows `UnsavedSettingsDialog`).
export function useInvoiceSettingsForm(fields: SettingsFields, other: OtherUnsavedWork = NOTHING_ELSE) {
  const settings = useInvoiceSettings();
  const { invoiceSettings, updateInvoiceSettings, storeInvoiceSettings } = settings;
  const { profile } = usePractitionerProfile();
  const [form, setForm] = useState<InvoiceSettings | null>(null);
  // The form as last loaded or saved: what "unsaved" is measured against.
  const [saved, setSaved] = useState<InvoiceSettings | null>(null);

  // Taken once: later reloads of the settings do not overwrite edits.
  useEffect(() => {
    if (!invoiceSettings || form) return;
    const initial = normalizeBillingForm(invoiceSettings, profile);
    setForm(initial);
    setSaved(initial);
  }, [invoiceSettings, form, profile]);

  const { refusal, setRefusal, forgetChanged, text: refusalText, atField } = useFieldRefusal<keyof InvoiceSettings>();
  const change = useCallback(
    (patch: Partial<InvoiceSettings>) => {
      setForm((f) => (f ? { ...f, ...patch } : f));
      forgetChanged(patch);
    },
    [forgetChanged],
  );
  const markSaved = useCallback((sent: InvoiceSettings) => setSaved(sent), []);

  const save = useCallback(
    async (successText?: string) => {
      if (!form) return null;
      setRefusal(null);
      const answer = await updateInvoiceSettings(pickFields(form, fields), successText, setRefusal);
      if (answer) setSaved(form);
      return answer;
    },
    [form, fields, updateInvoiceSettings, setRefusal],
  );
  // At its field when this tab has it; at the form otherwise (a value of
  // another tab, or a refusal that names no field).
  const ownField = refusal?.field != null && fields.includes(refusal.field);
  const fieldError = (field: keyof InvoiceSettings) => (ownField ? atField(field) : null);
  const formError = ownField ? null : refusalText;

  // The prefix alone, into the stored settings (the other fields of the form
  // stay as edited, unsaved); true when it is stored. A refusal is a toast.
  const savePrefix = useCallback(async (): Promise<boolean> => {
    if (!form || !invoiceSettings) return true;
    const prefix = form.invoice_prefix;
    if (invoiceSettings.invoice_prefix !== prefix) {
      try {
        await storeInvoiceSettings({ invoice_prefix: prefix });
      } catch (error) {
        toast.error(failureText(error, 'settings.billing.error'));
        return false;
      }
    }
    setSaved((s) => (s ? { ...s, invoice_prefix: prefix } : s));
    return true;
  }, [form, invoiceSettings, storeInvoiceSettings]);

  const dirty = (form !== null && saved !== null && !sameSettings(form, saved)) || other.unsaved;
  const guard = useUnsavedChangesGuard(dirty);
  const discardOther = other.discard;
  useLeaveGuard(
    guard,
    useCallback(() => {
      setForm(saved);
      discardOther();
    }, [saved, discardOther]),
  );

  return { ...settings, profile, form, change, save, savePrefix, markSaved, dirty, guard, refusedField: refusal?.field ?? null, fieldError, formError };
}

export function UnsavedSettingsDialog({ guard }: { guard: UnsavedChangesGuard }) {
  const t = useT();
  return (
    <ConfirmDialog
      open={guard.isConfirmOpen}
      variant="destructive"
      title={t('settings.unsaved.title')}
      description={t('settings.unsaved.description')}
      confirmLabel={t('settings.unsaved.confirm')}
      cancelLabel={t('settings.unsaved.cancel')}
      onConfirm={guard.confirmDiscard}
      onCancel={guard.cancelDiscard}
    />
  );
}
