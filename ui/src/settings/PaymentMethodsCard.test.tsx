import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { deferred, installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { PaymentMethodsCard } from './PaymentMethodsCard';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The tab reads once the database is open, as it is when the settings are shown.
beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));

afterEach(() => setTransport(undefined));

// A core that normalises like the real one: trimmed, no blanks, no
// case-blind repeats, at least one label.
function normalise(methods: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const m of methods.map((x) => x.trim()).filter(Boolean)) {
    if (!seen.has(m.toLowerCase())) {
      seen.add(m.toLowerCase());
      out.push(m);
    }
  }
  if (out.length === 0) throw refusal({ ValidationError: 'payment_methods: at least one method is required' });
  return out;
}

function coreWith(initial: string[]) {
  let stored = initial;
  return installFakeCore({
    get_payment_methods: () => stored,
    set_payment_methods: (args) => {
      stored = normalise(args.methods as string[]);
      return stored;
    },
  });
}

// The labels shown (the toasts are list items too).
const rows = () => [...document.querySelectorAll('.payment-methods__label')].map((el) => el.textContent);

describe('the payment-methods card', () => {
  it('says it is loading, then lists the stored labels', async () => {
    const pending = deferred<string[]>();
    installFakeCore({ get_payment_methods: () => pending.promise });
    renderWithProviders(<PaymentMethodsCard />);
    expect(screen.getByText('Chargement…')).toBeInTheDocument();
    pending.resolve(['Espèces', 'Carte bancaire']);
    await screen.findByText('Espèces');
    expect(rows()).toEqual(['Espèces', 'Carte bancaire']);
  });

  it('shows an empty list when the list cannot be read', async () => {
    installFakeCore({ get_payment_methods: () => { throw refusal({ Internal: 'read_payment_methods: invalid type: map, expected a sequence' }); } });
    renderWithProviders(<PaymentMethodsCard />);
    expect(await screen.findByText('Aucun moyen de paiement.')).toBeInTheDocument();
  });

  it('adds a label with Enter and shows the stored list', async () => {
    const core = coreWith(['Espèces', 'Carte bancaire']);
    renderWithProviders(<PaymentMethodsCard />);
    await screen.findByText('Espèces');
    const input = screen.getByLabelText('Ajouter un moyen de paiement');
    const add = screen.getByRole('button', { name: 'Ajouter' });
    fireEvent.change(input, { target: { value: '   ' } });
    expect(add).toBeDisabled();
    fireEvent.change(input, { target: { value: '  Virement ' } });
    fireEvent.submit(input.closest('form')!);
    expect(await screen.findByText('Moyens de paiement enregistrés.')).toBeInTheDocument();
    expect(core.callsOf('set_payment_methods')).toEqual([{ methods: ['Espèces', 'Carte bancaire', 'Virement'] }]);
    expect(rows()).toEqual(['Espèces', 'Carte bancaire', 'Virement']);
    expect(input).toHaveValue('');
  });

  it('keeps the list unchanged when a label repeats another in other case', async () => {
    const core = coreWith(['Espèces', 'Carte bancaire']);
    renderWithProviders(<PaymentMethodsCard />);
    await screen.findByText('Espèces');
    fireEvent.change(screen.getByLabelText('Ajouter un moyen de paiement'), { target: { value: 'carte bancaire' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter' }));
    expect(await screen.findByText('Moyens de paiement enregistrés.')).toBeInTheDocument();
    expect(core.callsOf('set_payment_methods')[0]).toEqual({ methods: ['Espèces', 'Carte bancaire', 'carte bancaire'] });
    expect(rows()).toEqual(['Espèces', 'Carte bancaire']);
  });

  it('deletes a label, and shows the refusal when it was the last one', async () => {
    coreWith(['Espèces', 'Virement']);
    renderWithProviders(<PaymentMethodsCard />);
    await screen.findByText('Espèces');
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer Espèces' }));
    await waitFor(() => expect(rows()).toEqual(['Virement']));
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer Virement' }));
    // In the interface's words, in the toast and under the list.
    await waitFor(() => expect(screen.getAllByText('Gardez au moins un moyen de paiement.')).toHaveLength(2));
    expect(screen.queryByText(/payment_methods/)).toBeNull();
    expect(rows()).toEqual(['Virement']);
    expect(screen.getByRole('button', { name: 'Supprimer Virement' })).toBeEnabled();
  });
});
