import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { installFakeCore } from '@/test/fakeCore';
import { DEFAULT_INVOICE_SETTINGS } from './billing/billingForm';
import { renderWithProviders } from '@/test/render';
import { SettingsScreen } from './SettingsScreen';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The tab reads once the database is open, as it is when the settings are shown.
beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));

afterEach(() => setTransport(undefined));

function core() {
  return installFakeCore({ list_tariffs: () => [], get_payment_methods: () => ['Espèces'] });
}

describe('the settings tabs', () => {
  it('lists the built tabs in their order and moves with the keys', async () => {
    core();
    renderWithProviders(<SettingsScreen />, { route: '/settings' });
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((tab) => tab.textContent)).toEqual([
      'Général',
      'Sécurité',
      'Télémétrie',
      'Facturation',
      "Serveur d'envoi",
      "Modèles d'e-mail",
      'Tarifs',
      'Sauvegarde',
    ]);
    tabs[0]!.focus();
    fireEvent.keyDown(tabs[0]!, { key: 'End' });
    expect(screen.getByRole('tab', { name: 'Sauvegarde', selected: true })).toHaveFocus();
    fireEvent.keyDown(screen.getByRole('tab', { name: 'Sauvegarde' }), { key: 'ArrowLeft' });
    expect(screen.getByRole('tabpanel', { name: 'Tarifs' })).toContainElement(screen.getByTestId('tariffs-page'));
    fireEvent.keyDown(screen.getByRole('tab', { name: 'Tarifs' }), { key: 'ArrowLeft' });
    fireEvent.keyDown(screen.getByRole('tab', { name: "Modèles d'e-mail" }), { key: 'ArrowLeft' });
    fireEvent.keyDown(screen.getByRole('tab', { name: "Serveur d'envoi" }), { key: 'ArrowLeft' });
    expect(screen.getByRole('tab', { name: 'Facturation', selected: true })).toBeInTheDocument();
    expect(await screen.findByText('Espèces')).toBeInTheDocument();
  });

  it.each([
    ['tariffs', 'Tarifs', 'Aucun tarif disponible.'],
    ['billing', 'Facturation', 'Moyens de paiement'],
  ])('opens the %s tab named in the address', async (tab, name, text) => {
    core();
    renderWithProviders(<SettingsScreen />, { route: `/settings?tab=${tab}` });
    expect(screen.getByRole('tab', { name, selected: true })).toBeInTheDocument();
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it('asks before leaving a tab with changes not saved, and stays when told to', async () => {
    const fake = installFakeCore({
      list_tariffs: () => [],
      get_payment_methods: () => ['Espèces'],
      get_invoice_settings: () => DEFAULT_INVOICE_SETTINGS,
      get_invoice_numbering: () => ({ format: 'SEQ', custom_template: null, padding: 4, current_period: '', current_next_number: 1 }),
      detect_invoice_number_duplicates: () => [],
    });
    renderWithProviders(<SettingsScreen />, { route: '/settings?tab=billing' });
    fireEvent.change(await screen.findByLabelText('Préfixe de numérotation'), { target: { value: 'CAB' } });
    fireEvent.click(screen.getByRole('tab', { name: 'Tarifs' }));
    const ask = await screen.findByRole('dialog', { name: 'Abandonner les modifications\u202f?' });
    fireEvent.click(screen.getByRole('button', { name: "Continuer l'édition" }));
    await waitFor(() => expect(ask).not.toBeInTheDocument());
    expect(screen.getByRole('tab', { name: 'Facturation', selected: true })).toBeInTheDocument();
    expect(screen.getByLabelText('Préfixe de numérotation')).toHaveValue('CAB');

    fireEvent.click(screen.getByRole('tab', { name: 'Tarifs' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Abandonner' }));
    expect(await screen.findByRole('tab', { name: 'Tarifs', selected: true })).toBeInTheDocument();
    expect(fake.callsOf('update_invoice_settings')).toEqual([]);
  });

  it('leaves a tab at once when nothing is left unsaved', async () => {
    installFakeCore({
      list_tariffs: () => [],
      get_payment_methods: () => ['Espèces'],
      get_invoice_settings: () => DEFAULT_INVOICE_SETTINGS,
      update_invoice_settings: ({ settings }) => settings,
      get_invoice_numbering: () => ({ format: 'SEQ', custom_template: null, padding: 4, current_period: '', current_next_number: 1 }),
      detect_invoice_number_duplicates: () => [],
    });
    renderWithProviders(<SettingsScreen />, { route: '/settings?tab=smtp' });
    fireEvent.change(await screen.findByLabelText('Serveur SMTP'), { target: { value: 'smtp.example.org' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Paramètres email enregistrés.');
    fireEvent.click(screen.getByRole('tab', { name: 'Tarifs' }));
    expect(await screen.findByRole('tab', { name: 'Tarifs', selected: true })).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
