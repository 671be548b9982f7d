import { Info, Loader2 } from 'lucide-react';
import { useFormatters } from '@/money';
import { useT } from '@/i18n/react';
import { useIndexingStore } from './indexingStore';

// A discreet line in the top bar while the core loads its model or indexes
// notes (searches keep working meanwhile, with fewer results by meaning), or
// while the model cannot be fetched.
export function IndexingIndicator() {
  const t = useT();
  const { number } = useFormatters();
  const { phase, done, total } = useIndexingStore();
  if (phase === 'idle') return null;
  // The model is out of reach (no network): said once, beside the search,
  // until it comes; the core tries again by itself.
  if (phase === 'words_only') {
    return (
      <p
        className="indexing-indicator indexing-indicator--words-only"
        role="status"
        title={t('indexing.words_only_detail')}
        data-testid="indexing-indicator"
      >
        <Info width={14} height={14} aria-hidden="true" />
        <span>{t('indexing.words_only')}</span>
        <span className="indexing-indicator__detail">{t('indexing.words_only_detail')}</span>
      </p>
    );
  }
  const text =
    phase === 'loading_model'
      ? t('indexing.loading_model')
      : total > 0
        ? t('indexing.progress', { done: number(Math.min(done, total)), total: number(total) })
        : t('indexing.in_progress');
  return (
    <p className="indexing-indicator" role="status" aria-live="polite" data-testid="indexing-indicator">
      <Loader2 width={14} height={14} className="indexing-indicator__spinner" aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}
