import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import type { InvoiceGenerationResult } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import type { SessionListItem } from '@/sessions/types';
import { classifyBillableSessions, recapFolder, uniqueWarnings, type BillingPreflight } from './billing';
import type { BillingPromptState } from './BillingDialogs';

const closedPrompt: BillingPromptState = { open: false, openAfterGenerate: false, scope: 'explicit', excludedCount: 0 };

// The billing prompt, the generation of the chosen sessions' invoices and the
// recap. Invoices are made by the core through the document template.
export function useInvoiceGeneration(onGenerated?: () => void) {
  const queryClient = useQueryClient();
  const [prompt, setPrompt] = useState<BillingPromptState>(closedPrompt);
  const [preflight, setPreflight] = useState<BillingPreflight | null>(null);
  const [generating, setGenerating] = useState(false);
  const [result, setResult] = useState<InvoiceGenerationResult | null>(null);

  const openPrompt = useCallback(
    async (rows: readonly SessionListItem[], scope: BillingPromptState['scope'] = 'explicit', excludedCount = 0) => {
      const settings = await settingsApi.getInvoiceSettings().catch(() => null);
      setPreflight(classifyBillableSessions(rows, settings?.use_libreoffice ?? false));
      setPrompt({
        open: true,
        openAfterGenerate: settings?.open_invoice_after_generate ?? true,
        scope,
        excludedCount,
      });
    },
    [],
  );

  const closePrompt = useCallback(() => setPrompt((p) => ({ ...p, open: false })), []);

  const confirm = useCallback(async () => {
    const ids = (preflight?.billable ?? []).map((row) => row.session_id);
    setPrompt((p) => ({ ...p, open: false }));
    if (ids.length === 0) return;
    setGenerating(true);
    try {
      const generated = await invoicesApi.generate(ids, 'final');
      toast.success(t('sessions.actions.bill_success', { count: generated.generated_count }));
      const warnings = uniqueWarnings(generated.warnings);
      if (warnings.length > 0) toast.warning(t('sessions.actions.bill_warning', { count: warnings.length }));
      setResult(generated);
      onGenerated?.();
    } catch {
      toast.error(t('sessions.actions.bill_error'));
      setPrompt((p) => ({ ...p, open: true }));
    } finally {
      setGenerating(false);
      void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
    }
  }, [preflight, onGenerated, queryClient]);

  const openFolder = useCallback(() => {
    const folder = recapFolder(result);
    if (folder) void invoicesApi.openFilePath(folder).catch(() => toast.error(t('sessions.actions.open_invoice_error')));
  }, [result]);

  // The template's PDFs are files of the core: the first one opens in the
  // system's PDF viewer.
  const previewFirst = useCallback(async () => {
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
    confirm,
    openFolder,
    previewFirst,
    closeRecap: () => setResult(null),
  };
}
