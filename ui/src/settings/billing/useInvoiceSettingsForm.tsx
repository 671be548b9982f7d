import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { ConfirmDialog, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useLeaveGuard, useUnsavedChangesGuard, type UnsavedChangesGuard } from '@/lib/useUnsavedChangesGuard';
import { normalizeBillingForm } from './billingForm';
import { usePractitionerProfile } from './practitionerProfile';
import { refusalText, useInvoiceSettings } from './useInvoiceSettings';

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
// e-mail templates): taken once from the stored settings, saved whole, and
// guarded: leaving the tab, the screen or the application with changes not
// saved asks first (the caller shows `UnsavedSettingsDialog`).
export function useInvoiceSettingsForm(other: OtherUnsavedWork = NOTHING_ELSE) {
  const settings = useInvoiceSettings();
  const { invoiceSettings, updateInvoiceSettings } = settings;
  const { profile } = usePractitionerProfile();
  const queryClient = useQueryClient();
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

  const change = useCallback((patch: Partial<InvoiceSettings>) => setForm((f) => (f ? { ...f, ...patch } : f)), []);
  const markSaved = useCallback((sent: InvoiceSettings) => setSaved(sent), []);

  const save = useCallback(
    async (successText?: string) => {
      if (!form) return null;
      const answer = await updateInvoiceSettings(form, successText);
      if (answer) setSaved(form);
      return answer;
    },
    [form, updateInvoiceSettings],
  );

  // The prefix alone, into the stored settings (the other fields of the form
  // stay as edited, unsaved); true when it is stored. A refusal is a toast.
  const savePrefix = useCallback(async (): Promise<boolean> => {
    if (!form || !invoiceSettings) return true;
    const prefix = form.invoice_prefix;
    if (invoiceSettings.invoice_prefix !== prefix) {
      try {
        await settingsApi.updateInvoiceSettings({ ...invoiceSettings, invoice_prefix: prefix });
      } catch (error) {
        toast.error(refusalText(error, 'settings.billing.error'));
        return false;
      }
      void queryClient.invalidateQueries({ queryKey: queryKeys.settings.invoice() });
    }
    setSaved((s) => (s ? { ...s, invoice_prefix: prefix } : s));
    return true;
  }, [form, invoiceSettings, queryClient]);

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

  return { ...settings, profile, form, change, save, savePrefix, markSaved, dirty, guard };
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
