import { useCallback, useRef } from 'react';
import { supportApi } from '@/api/support';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { captureEvent, captureException } from '@/telemetry';
import { describeError } from './describeError';

// The outcome replaces the progress toast.
const toastId = 'help-diagnostics-export';

// The diagnostics export of the Help menu: one at a time (a second request
// while one runs is dropped), told by toasts, counted as a usage event and,
// when it fails, reported (without the failure's text, which can name the
// practitioner's folders).
export function useDiagnosticsExport(): () => Promise<void> {
  const running = useRef(false);
  return useCallback(async () => {
    if (running.current) return;
    running.current = true;
    toast(t('help.diagnostics.exporting'), { id: toastId });
    try {
      const bundle = await supportApi.exportDiagnosticsBundle();
      toast.success(t('help.diagnostics.success', { path: String(bundle?.bundle_dir ?? '') }), { id: toastId });
      captureEvent('diagnostics_exported', { source: 'menu', success: true });
    } catch (failure) {
      console.error('Failed to export diagnostics:', failure);
      captureException(failure, {
        tags: { area: 'support', command: 'export_diagnostics_bundle' },
        extra: { rawError: failure instanceof Error ? failure.message : String(failure) },
      });
      toast.error(t('help.diagnostics.error', { error: describeError(failure) }), { id: toastId });
      captureEvent('diagnostics_exported', { source: 'menu', success: false });
    } finally {
      running.current = false;
    }
  }, []);
}
