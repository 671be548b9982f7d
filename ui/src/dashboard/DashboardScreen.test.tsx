import { useQueryClient } from '@tanstack/react-query';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { queryKeys } from '@/api/queryClient';
import { setTransport } from '@/api/transport';
import { DATABASE_UNLOCKED_EVENT, dispatchWindowEvent } from '@/app/events';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { saveWizardTariff } from '@/onboarding/tariffDraft';
import { installFakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { DashboardScreen } from './DashboardScreen';

const STATS = { total_patients: 12, sessions_this_week: 4, unpaid_sessions: 2, indexing_ready: true, embeddings_ready: false };

// A write elsewhere on the page: it marks the sessions or the patients stale.
function WriteProbe() {
  const client = useQueryClient();
  return (
    <>
      <button type="button" onClick={() => void client.invalidateQueries({ queryKey: queryKeys.sessions.all })}>
        session saved
      </button>
      <button type="button" onClick={() => void client.invalidateQueries({ queryKey: queryKeys.tariffs.all })}>
        tariff saved
      </button>
    </>
  );
}

afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the dashboard', () => {
  it('asks for its figures and recent patients once per unlock and again only after a write', async () => {
    const core = installFakeCore({
      get_dashboard_stats: () => STATS,
      get_recent_patients: () => [],
      list_tariffs: () => [],
      get_invoice_settings: () => null,
    });
    renderWithProviders(
      <>
        <DashboardScreen />
        <WriteProbe />
      </>,
    );
    expect(core.callsOf('get_dashboard_stats')).toHaveLength(0);

    // The unlock as the page makes it: the flag, then the event.
    act(() => {
      useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
      dispatchWindowEvent(DATABASE_UNLOCKED_EVENT);
    });
    expect(await screen.findByText('12')).toBeInTheDocument();
    expect(core.callsOf('get_dashboard_stats')).toHaveLength(1);
    expect(core.callsOf('get_recent_patients')).toEqual([{ limit: 5 }]);

    // A write that touches neither sessions nor patients leaves them.
    fireEvent.click(screen.getByRole('button', { name: 'tariff saved' }));
    fireEvent.click(screen.getByRole('button', { name: 'session saved' }));
    await waitFor(() => expect(core.callsOf('get_dashboard_stats')).toHaveLength(2));
    expect(core.callsOf('get_recent_patients')).toHaveLength(2);
  });

  it("ticks the tariff step as soon as the onboarding wizard has saved its tariff", async () => {
    const tariffs: Record<string, unknown>[] = [];
    installFakeCore({
      get_dashboard_stats: () => STATS,
      get_recent_patients: () => [],
      list_tariffs: () => [...tariffs],
      get_invoice_settings: () => ({ display_name: 'Claire Martin' }),
      create_tariff: ({ input }) => {
        const row = { ...(input as Record<string, unknown>), id: 7 };
        tariffs.push(row);
        return row;
      },
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    renderWithProviders(<DashboardScreen />);
    const step = await screen.findByText('Créer un tarif de consultation');
    expect(step.closest('li')).not.toHaveClass('readiness__step--done');

    // The wizard saves through the command client alone, outside any screen.
    await act(() => saveWizardTariff({ label: 'Séance', amount: '60', currency: 'EUR' }));
    await waitFor(() => expect(screen.getByText('Créer un tarif de consultation').closest('li')).toHaveClass('readiness__step--done'));
  });
});
