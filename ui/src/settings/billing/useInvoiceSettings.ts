import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { isBrowserTab } from '@/api/client';
import { invoicesApi } from '@/api/invoices';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { previewSampleInvoiceInApp, type SamplePreview } from '@/invoices/inAppGeneration';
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

// The invoice and e-mail settings shared by the billing and e-mail template
// tabs (and read by other screens): read through the query cache, always
// saved whole.
export function useInvoiceSettings() {
  const queryClient = useQueryClient();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const query = useQuery({
    queryKey: [...queryKeys.settings.invoice(), unlocked],
    queryFn: () => settingsApi.getInvoiceSettings(),
  });
  const [isUpdating, setUpdating] = useState(false);

  const updateInvoiceSettings = useCallback(
    async (settings: InvoiceSettings, successText?: string): Promise<InvoiceSettings | null> => {
      setUpdating(true);
      try {
        const saved = await settingsApi.updateInvoiceSettings(settings);
        void queryClient.invalidateQueries({ queryKey: queryKeys.settings.invoice() });
        toast.success(successText ?? t('settings.billing.save_success'));
        return saved;
      } catch (error) {
        toast.error(refusalText(error, 'settings.billing.error'));
        return null;
      } finally {
        setUpdating(false);
      }
    },
    [queryClient],
  );

  // The settings as in the form are saved first, so the preview shows them:
  // through the document template and LibreOffice, or drawn by the page (and,
  // in a browser tab, shown by the page too).
  const [isPreviewing, setPreviewing] = useState(false);
  const previewInvoice = useCallback(
    async (settings: InvoiceSettings): Promise<SamplePreview | null> => {
      setPreviewing(true);
      try {
        await settingsApi.updateInvoiceSettings(settings);
        void queryClient.invalidateQueries({ queryKey: queryKeys.settings.invoice() });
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
        const message = error instanceof Error ? error.message : String(error);
        toast.error(`${t('settings.billing.preview_error')} (${message})`);
        return null;
      } finally {
        setPreviewing(false);
      }
    },
    [queryClient],
  );

  return {
    invoiceSettings: query.data ?? null,
    isLoading: query.isLoading,
    loadError: query.error,
    updateInvoiceSettings,
    isUpdating,
    previewInvoice,
    isPreviewing,
  };
}
