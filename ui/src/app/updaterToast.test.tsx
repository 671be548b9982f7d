import { render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { Toaster } from '@/components/ui';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { checkForUpdates, resetUpdaterState, setAutoUpdateEnabled } from './updater';

beforeEach(() => {
  resetUpdaterState();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => setTransport(undefined));

// The update's toasts share one place: the answer of a later check carries
// nothing of an earlier failure.
it('shows "no update" as a plain success after a failed check', async () => {
  let fails = true;
  installFakeCore({
    'plugin:updater|check': () => {
      if (fails) throw refusal('Could not fetch a valid release JSON from the remote');
      return null;
    },
  });
  render(<Toaster />);
  setAutoUpdateEnabled(true);
  await checkForUpdates('menu');
  expect(await screen.findByText('Échec de la mise à jour.')).toBeInTheDocument();
  const reason = 'Le serveur des mises à jour ne répond pas.';
  expect(screen.getByText(reason)).toBeInTheDocument();
  fails = false;
  await checkForUpdates('menu');
  expect(await screen.findByText('Aucune mise à jour disponible.')).toBeInTheDocument();
  expect(screen.queryByText(reason)).toBeNull();
});
