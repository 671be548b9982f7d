// @vitest-environment jsdom
// On jsdom: the snippets go through DOMPurify, which happy-dom does not run
// faithfully.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MentionWithContext } from '@/api/contract.gen';
import { setTransport } from '@/api/transport';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { ConceptPanel } from './ConceptPanel';
import { sessionOfMention } from './usePatientNotes';

const concepts = [
  { id: '3', type: 'person', patient_id: '4', label: 'Léa', normalized: 'lea', created_at: 'x' },
  { id: '1', type: 'theme', patient_id: null, label: 'deuil', normalized: 'deuil', created_at: 'x' },
];
const mention = (id: string, snippet: string | null, date: number | null): MentionWithContext => ({
  mention_id: id,
  note_id: `n${id}`,
  chunk_id: null,
  from_pos: null,
  to_pos: null,
  source: 'llm',
  confidence: null,
  session_date: date,
  note_snippet: snippet,
});

function Panel({ onOpenNote }: { onOpenNote?: (m: MentionWithContext) => void }) {
  const [selected, setSelected] = useState<string | null>(null);
  return <ConceptPanel patientId="4" selectedConceptId={selected} onSelectConcept={setSelected} onOpenNote={onOpenNote} />;
}

afterEach(() => setTransport(undefined));

describe('ConceptPanel', () => {
  it('lists the concepts in the core order and shows the mentions of the selected one', async () => {
    const core = installFakeCore({
      list_patient_concepts: () => concepts,
      get_concept_mentions: () => [
        mention('7', '<p>Le <mark>deuil</mark> du père</p><script>alert(1)</script>', Date.UTC(2026, 1, 10, 9)),
        mention('8', null, null),
      ],
    });
    const opened = vi.fn();
    renderWithProviders(<Panel onOpenNote={opened} />);
    const pills = await screen.findAllByRole('button', { pressed: false });
    expect(pills.map((p) => p.textContent)).toEqual(['Léa · Personne', 'deuil · Thème']);
    expect(screen.getByText('2 repérés')).toBeTruthy();

    fireEvent.click(pills[1]!);
    await screen.findByText('Mentions associées');
    expect(core.callsOf('get_concept_mentions')).toEqual([{ patientId: '4', conceptId: '1', limit: 50 }]);
    const cards = await waitFor(() => {
      const found = document.querySelectorAll('.mention-card');
      expect(found).toHaveLength(2);
      return found;
    });
    expect(cards[0]!.querySelector('script')).toBeNull();
    expect(cards[0]!.querySelector('mark')?.textContent).toBe('deuil');
    expect(screen.getByRole('button', { name: 'deuil · Thème' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getAllByRole('button', { name: 'Ouvrir la note' })[0]!);
    expect(opened).toHaveBeenCalledWith(expect.objectContaining({ note_id: 'n7' }));
  });

  it('shows the empty, failed and mention-failure states', async () => {
    installFakeCore({ list_patient_concepts: () => [] });
    const { unmount } = renderWithProviders(<Panel />);
    await screen.findByText('Aucun concept trouvé pour ce patient.');
    unmount();

    installFakeCore({ list_patient_concepts: () => { throw refusal('database not unlocked'); } });
    const second = renderWithProviders(<Panel />);
    await screen.findByText('Impossible de charger les concepts');
    second.unmount();

    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeCore({
      list_patient_concepts: () => concepts,
      get_concept_mentions: () => { throw refusal('boom'); },
    });
    renderWithProviders(<Panel />);
    fireEvent.click(await screen.findByRole('button', { name: 'Léa · Personne' }));
    await screen.findByText('Aucune mention trouvée.');
    expect(logged).toHaveBeenCalledWith('[ConceptPanel] failed to load mentions');
    logged.mockRestore();
  });
});

describe('sessionOfMention', () => {
  it('finds the session whose start is the note time', () => {
    const timeline = [
      { session_id: 2, date_start: '2026-02-10T10h00' },
      { session_id: 1, date_start: '2026-02-03T10h00' },
    ];
    expect(sessionOfMention(timeline, { session_date: new Date(2026, 1, 3, 10, 0).getTime() })).toBe(1);
    expect(sessionOfMention(timeline, { session_date: new Date(2026, 1, 3, 11, 0).getTime() })).toBeNull();
    expect(sessionOfMention(timeline, { session_date: null })).toBeNull();
  });
});
