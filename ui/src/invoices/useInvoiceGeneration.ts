import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import type { InvoiceGenerationResult } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { queryKeys } from '@/api/queryClient';
import { patientsApi } from '@/api/patients';
import { sessionsApi } from '@/api/sessions';
import { settingsApi } from '@/api/settings';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import type { SessionListItem } from '@/sessions/types';
import { classifyBillableSessions, patientsWithoutEmail, recapFolder, uniqueWarnings, type BillingPreflight } from './billing';
import type { BillingPromptState } from './billingPrompt';
import { generateInvoicesInApp, previewInvoiceInApp } from './inAppGeneration';

const closedPrompt: BillingPromptState = {
  open: false,
  openAfterGenerate: false,
  askMarkAsPaid: false,
  markAsPaid: false,
  kind: 'bill',
  scope: 'explicit',
  excludedCount: 0,
};

type Generated = InvoiceGenerationResult & { firstSessionId: number | null; inApp: boolean };

// The billing prompt, the generation of the chosen sessions' invoices and the
// recap. Invoices are drawn by the page itself, or made by the core through
// the document template when the settings ask for LibreOffice.
// A screen without a recap (the session profile) opens what was generated
// itself when the prompt says so.
export function useInvoiceGeneration(onGenerated?: () => void, { recap = true }: { recap?: boolean } = {}) {
  const queryClient = useQueryClient();
  const [prompt, setPrompt] = useState<BillingPromptState>(closedPrompt);
  const [preflight, setPreflight] = useState<BillingPreflight | null>(null);
  const [generating, setGenerating] = useState(false);
  const [result, setResult] = useState<Generated | null>(null);
  const [useLibreoffice, setUseLibreoffice] = useState(false);

  const openPrompt = useCallback(
    async (
      rows: readonly SessionListItem[],
      scope: BillingPromptState['scope'] = 'explicit',
      excludedCount = 0,
      kind: BillingPromptState['kind'] = 'bill',
    ) => {
      const [settings, patients] = await Promise.all([
        settingsApi.getInvoiceSettings().catch(() => null),
        patientsApi.getAll().catch(() => []),
      ]);
      setUseLibreoffice(settings?.use_libreoffice ?? false);
      setPreflight(classifyBillableSessions(rows, settings?.use_libreoffice ?? false, patientsWithoutEmail(patients)));
      setPrompt({
        open: true,
        openAfterGenerate: settings?.open_invoice_after_generate ?? true,
        askMarkAsPaid: rows.some((row) => row.payment_status !== 'paid'),
        kind,
        markAsPaid: false,
        scope,
        excludedCount,
      });
    },
    [],
  );

  const closePrompt = useCallback(() => setPrompt((p) => ({ ...p, open: false })), []);
  const setPromptField = useCallback(
    (field: 'markAsPaid', value: boolean) => setPrompt((p) => ({ ...p, [field]: value })),
    [],
  );

  // Generates the invoices of these sessions; true when it went through.
  const run = useCallback(
    async (
      ids: readonly number[],
      { libreoffice, markAsPaid, openAfterGenerate }: { libreoffice: boolean; markAsPaid: boolean; openAfterGenerate: boolean },
    ): Promise<boolean> => {
      if (ids.length === 0) return false;
      setGenerating(true);
      try {
        const generated: Generated = libreoffice
          ? { ...(await invoicesApi.generate(ids, 'final')), firstSessionId: null, inApp: false }
          : { ...(await generateInvoicesInApp([...ids])), missing_fields: [], inApp: true };
        toast.success(t('sessions.actions.bill_success', { count: generated.generated_count }));
        const warnings = uniqueWarnings(generated.warnings);
        if (warnings.length > 0) toast.warning(t('sessions.actions.bill_warning', { count: warnings.length }));
        if (markAsPaid) {
          await sessionsApi
            .updatePaymentStatus(
              ids.map((id) => String(id)),
              'paid',
            )
            .then(() => toast.success(t('sessions.actions.bill_mark_paid_success')))
            .catch(() => toast.error(t('sessions.actions.bill_error')));
        }
        if (recap) {
          setResult(generated);
        } else if (openAfterGenerate && generated.inApp && generated.generated_count > 0) {
          const target = generated.output_files.length === 1 ? generated.output_files[0] : recapFolder(generated);
          if (target) void invoicesApi.openFilePath(target).catch(() => toast.error(t('sessions.actions.open_invoice_error')));
        }
        onGenerated?.();
        return true;
      } catch {
        toast.error(t('sessions.actions.bill_error'));
        return false;
      } finally {
        setGenerating(false);
        for (const key of [queryKeys.sessions.all, queryKeys.patients.all, queryKeys.activity.all]) {
          void queryClient.invalidateQueries({ queryKey: key });
        }
      }
    },
    [onGenerated, queryClient, recap],
  );

  const confirm = useCallback(async () => {
    const ids = (preflight?.billable ?? []).map((row) => row.session_id);
    setPrompt((p) => ({ ...p, open: false }));
    if (ids.length === 0) return;
    const done = await run(ids, {
      libreoffice: useLibreoffice,
      markAsPaid: prompt.markAsPaid,
      openAfterGenerate: prompt.openAfterGenerate,
    });
    if (!done) setPrompt((p) => ({ ...p, open: true }));
  }, [preflight, run, useLibreoffice, prompt.markAsPaid, prompt.openAfterGenerate]);

  // Without a prompt (generate, then send): nothing is opened or marked paid.
  const generateNow = useCallback(
    async (ids: readonly number[]) => {
      const settings = await settingsApi.getInvoiceSettings().catch(() => null);
      return run(ids, { libreoffice: settings?.use_libreoffice ?? false, markAsPaid: false, openAfterGenerate: false });
    },
    [run],
  );

  const openFolder = useCallback(() => {
    const folder = recapFolder(result);
    // Where the system cannot show it (no file manager), the folder is at
    // least named.
    if (folder) void invoicesApi.openFilePath(folder).catch(() => toast.error(t('sessions.billing_recap.open_folder_error', { folder })));
  }, [result]);

  // The page's own invoices are drawn again and shown inline; the template's
  // PDFs, and any failure, open in the system's PDF viewer.
  const previewFirst = useCallback(async () => {
    if (result?.inApp && result.firstSessionId !== null) {
      const inline = await previewInvoiceInApp(result.firstSessionId).catch(() => null);
      if (inline) return inline;
    }
    const first = result?.output_files[0];
    if (first) await invoicesApi.openFilePath(first).catch(() => undefined);
    return null;
  }, [result]);

  return {
    prompt,
    preflight,
    generating,
    result,
    openPrompt,
    closePrompt,
    setPromptField,
    confirm,
    generateNow,
    openFolder,
    previewFirst,
    closeRecap: () => setResult(null),
  };
}

export type InvoiceGeneration = ReturnType<typeof useInvoiceGeneration>;
