import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import type { Concept, MentionWithContext } from '@/api/contract.gen';
import { conceptsApi } from '@/api/concepts';
import { queryKeys } from '@/api/queryClient';
import { formatDateShort } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { sanitizeNoteHtml } from './sanitizeNoteHtml';

export const MENTIONS_LIMIT = 50;
const KNOWN_TYPES = new Set(['person', 'theme', 'tag']);

interface ConceptPanelProps {
  patientId: string;
  selectedConceptId: string | null;
  onSelectConcept: (conceptId: string | null) => void;
  // Opens the note a mention is in (the mention as given by the core).
  onOpenNote?: (mention: MentionWithContext) => void;
}

// The concepts found for a patient, and the passages that mention the
// selected one. It only reads: concepts and mentions are written elsewhere.
export function ConceptPanel({ patientId, selectedConceptId, onSelectConcept, onOpenNote }: ConceptPanelProps) {
  const t = useT();
  const language = useLanguage();
  const concepts = useQuery({
    queryKey: queryKeys.concepts.patient(patientId),
    queryFn: () => conceptsApi.listPatientConcepts(patientId),
    staleTime: 0,
  });
  const selected = concepts.data?.find((c) => c.id === selectedConceptId) ?? null;
  const mentions = useQuery({
    queryKey: queryKeys.concepts.mentions(patientId, selectedConceptId ?? ''),
    queryFn: () => conceptsApi.getMentions(patientId, selectedConceptId ?? '', MENTIONS_LIMIT),
    enabled: selectedConceptId !== null,
    staleTime: 0,
  });
  useEffect(() => {
    if (mentions.isError) console.error('[ConceptPanel] failed to load mentions');
  }, [mentions.isError]);

  if (concepts.isLoading) {
    return (
      <p className="concept-panel__state" role="status">
        {t('concepts.panel.loading')}
      </p>
    );
  }
  if (concepts.isError) {
    return (
      <p className="concept-panel__state concept-panel__state--error" role="alert">
        {t('concepts.panel.error')}
      </p>
    );
  }
  const list: readonly Concept[] = concepts.data ?? [];
  if (list.length === 0) return <p className="concept-panel__state">{t('concepts.panel.empty')}</p>;

  const typeText = (type: string) => (KNOWN_TYPES.has(type) ? t(`concepts.type.${type}`) : type);
  const shown: readonly MentionWithContext[] = mentions.isError ? [] : (mentions.data ?? []);

  return (
    <div className="concept-panel">
      <div className="concept-panel__head">
        <h2 className="notes-tab__title" id="concept-panel-title">
          {t('concepts.panel.title')}
        </h2>
        <span className="concept-panel__count">{t('concepts.panel.count', { count: list.length })}</span>
      </div>
      <div className="concept-panel__pills" role="group" aria-labelledby="concept-panel-title">
        {list.map((concept) => {
          const isSelected = concept.id === selectedConceptId;
          return (
            <button
              key={concept.id}
              type="button"
              title={concept.label}
              aria-pressed={isSelected}
              className={cn('concept-pill', concept.type, isSelected && 'selected')}
              // A second click on the selected concept clears the selection.
              onClick={() => onSelectConcept(isSelected ? null : concept.id)}
            >
              {concept.label}
              <span className="concept-pill__type"> · {typeText(concept.type)}</span>
            </button>
          );
        })}
      </div>
      {selected ? (
        <section className="concept-panel__mentions" aria-live="polite">
          <h3 className="concept-panel__mentions-title">
            {t('concepts.panel.mentions_title')} <strong>{selected.label}</strong>
          </h3>
          {mentions.isLoading ? (
            <p className="concept-panel__state" role="status">
              {t('concepts.panel.mentions_loading')}
            </p>
          ) : shown.length === 0 ? (
            <p className="concept-panel__state">{t('concepts.panel.mentions_empty')}</p>
          ) : (
            <ul className="concept-panel__mention-list">
              {shown.map((mention) => (
                <li key={mention.mention_id} className="mention-card">
                  <div className="mention-card__meta">
                    <span>
                      {mention.session_date === null ? '' : formatDateShort(new Date(mention.session_date), language)}
                    </span>
                    <span>{mention.source}</span>
                  </div>
                  {mention.note_snippet ? (
                    <div
                      className="mention-card__snippet"
                      dangerouslySetInnerHTML={{ __html: sanitizeNoteHtml(mention.note_snippet) }}
                    />
                  ) : null}
                  {onOpenNote ? (
                    <button type="button" className="mention-card__open" onClick={() => onOpenNote(mention)}>
                      {t('concepts.panel.open_note')}
                    </button>
                  ) : null}
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : null}
    </div>
  );
}
