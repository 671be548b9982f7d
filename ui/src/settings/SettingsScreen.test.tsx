import { fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { installFakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { SettingsScreen } from './SettingsScreen';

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
});
