import { type QueryClient, type QueryKey, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { isBrowserTab } from '@/api/client';
import { invoicesApi } from '@/api/invoices';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { previewSampleInvoiceInApp, type SamplePreview } from '@/invoices/inAppGeneration';
import { invoiceSettingsRefusalOf, type SettingsRefusal } from '@/settings/settingsRefusals';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The core's refusals that are plain French texts, shown translated.
const KNOWN_REFUSALS: Readonly<Record<string, string>> = {
  'La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.':
    'settings.billing.error_locked_password',
};

export function refusalText(error: unknown, fallbackKey: string): string {
  const message = error instanceof Error ? error.message : '';
  if (message === '' || message === 'Unknown error') return t(fallbackKey);
  return t(KNOWN_REFUSALS[message] ?? message);
}

// Saves of the record run one after the other (per cache): each reads the
// stored record afresh once the one before has answered, so that two tabs
// saved in quick succession both keep their fields.
const pendingSaves = new WeakMap<QueryClient, Promise<unknown>>();

// Stores `fields` over the latest stored record and puts the stored record,
// as the core answers it, into the cache at once: a tab opened right after
// takes its form from it, not from the record as it was before.
function storeFields(queryClient: QueryClient, key: QueryKey, fields: Partial<InvoiceSettings>): Promise<InvoiceSettings> {
  const run = async () => {
    const latest = await settingsApi.getInvoiceSettings();
    const saved = await settingsApi.updateInvoiceSettings({ ...latest, ...fields });
    // A read begun before the save would bring the old record back.
    await queryClient.cancelQueries({ queryKey: key, exact: true });
    queryClient.setQueryData(key, saved);
    return saved;
  };
  const queued = (pendingSaves.get(queryClient) ?? Promise.resolve()).then(run, run);
  pendingSaves.set(queryClient, queued.catch(() => undefined));
  return queued;
}

// The invoice and e-mail settings shared by the billing, mail server and
// e-mail template tabs (and read by other screens), through the query cache.
// Each writer saves its own fields: the core still receives the whole record.
export function useInvoiceSettings() {
  const queryClient = useQueryClient();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const key = useMemo(() => [...queryKeys.settings.invoice(), unlocked], [unlocked]);
  const query = useQuery({
    queryKey: key,
    queryFn: () => settingsApi.getInvoiceSettings(),
  });
  const [isUpdating, setUpdating] = useState(false);

  // A refusal of a field's value is said in the interface's language, in the
  // toast and, through `onRefused`, at the field.
  const updateInvoiceSettings = useCallback(
    async (
      fields: Partial<InvoiceSettings>,
      successText?: string,
      onRefused?: (refusal: SettingsRefusal<keyof InvoiceSettings>) => void,
    ): Promise<InvoiceSettings | null> => {
      setUpdating(true);
      try {
        const saved = await storeFields(queryClient, key, fields);
        toast.success(successText ?? t('settings.billing.save_success'));
        return saved;
      } catch (error) {
        const refusal = invoiceSettingsRefusalOf(error);
        toast.error(refusal ? t(refusal.message.key, refusal.message.values) : refusalText(error, 'settings.billing.error'));
        if (refusal) onRefused?.(refusal);
        return null;
      } finally {
        setUpdating(false);
      }
    },
    [queryClient, key],
  );

  // Stores `fields` without a word; a refusal is the caller's to show.
  const storeInvoiceSettings = useCallback((fields: Partial<InvoiceSettings>) => storeFields(queryClient, key, fields), [queryClient, key]);

  // The settings as in the form are saved first, so the preview shows them:
  // through the document template and LibreOffice, or drawn by the page (and,
  // in a browser tab, shown by the page too).
  const [isPreviewing, setPreviewing] = useState(false);
  const previewInvoice = useCallback(
    async (fields: Partial<InvoiceSettings>): Promise<SamplePreview | null> => {
      setPreviewing(true);
      try {
        const settings = await storeFields(queryClient, key, fields);
        if (settings.use_libreoffice) {
          const result = await invoicesApi.previewTemplate();
          if (result.warnings.length > 0) toast.warning(t('settings.billing.preview_warning', { count: result.warnings.length }));
          else toast.success(t('settings.billing.preview_success'));
          return result;
        }
        const result = await previewSampleInvoiceInApp(null, { inline: isBrowserTab() });
        toast.success(t('settings.billing.preview_success'));
        return result;
      } catch (error) {
        const refusal = invoiceSettingsRefusalOf(error);
        const message = refusal ? t(refusal.message.key, refusal.message.values) : error instanceof Error ? error.message : String(error);
        toast.error(`${t('settings.billing.preview_error')} (${message})`);
        return null;
      } finally {
        setPreviewing(false);
      }
    },
    [queryClient, key],
  );

  return {
    invoiceSettings: query.data ?? null,
    isLoading: query.isLoading,
    loadError: query.error,
    updateInvoiceSettings,
    storeInvoiceSettings,
    isUpdating,
    previewInvoice,
    isPreviewing,
  };
}
