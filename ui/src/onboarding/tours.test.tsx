import { act, fireEvent, render, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Modal } from '@/components/ui';
import { I18nProvider } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { isTourDone, tourDoneKey, usePatientTour } from './tours';

function PatientScreen({ dialog = false }: { dialog?: boolean }) {
  usePatientTour();
  return (
    <>
      <h1 data-tour-id="tour-patient-header">Alice MARTIN</h1>
      <ol data-tour-id="tour-patient-timeline" />
      <button type="button" data-tour-id="tour-patient-create">
        Nouvelle séance
      </button>
      <Modal isOpen={dialog} onClose={() => {}} title="Une fenêtre" />
    </>
  );
}

const popover = () => document.querySelector('.driver-popover');
const show = (dialog = false) =>
  render(
    <I18nProvider>
      <PatientScreen dialog={dialog} />
    </I18nProvider>,
  );
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.removeItem(tourDoneKey('patient'));
});

afterEach(() => {
  vi.useRealTimers();
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
  document.querySelector('.driver-popover')?.remove();
});

describe('a screen tour', () => {
  // The header's box as a narrow window places it: on screen, or slid out
  // to the left with the sidebar.
  it.each([
    ['on screen', { left: 20, right: 300 }, true],
    ['outside the window', { left: -280, right: -20 }, false],
  ])('highlights its target only while the window shows it (%s)', async (_, box, highlighted) => {
    const real = HTMLElement.prototype.getBoundingClientRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.dataset.tourId !== 'tour-patient-header') return real.call(this);
      return { ...box, top: 10, bottom: 50, width: box.right - box.left, height: 40, x: box.left, y: 10, toJSON: () => ({}) };
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    show();
    await wait(1000);
    expect(popover()).not.toBeNull();
    const header = document.querySelector('[data-tour-id="tour-patient-header"]');
    expect(header?.classList.contains('driver-active-element')).toBe(highlighted);
    vi.restoreAllMocks();
  });

  it('waits for the unlock, starts 600 ms later, and Escape closes it as seen', async () => {
    useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
    show();
    await wait(2000);
    expect(popover()).toBeNull();
    act(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
    await wait(500);
    expect(popover()).toBeNull();
    await wait(200);
    expect(popover()).toHaveTextContent('Fiche patient');
    // Every control speaks the interface's language, the close button too.
    expect(within(popover() as HTMLElement).getByRole('button', { name: 'Fermer' })).toBeVisible();
    fireEvent.keyDown(window, { key: 'Escape', code: 'Escape' });
    fireEvent.keyUp(window, { key: 'Escape', code: 'Escape' });
    await wait(500);
    expect(popover()).toBeNull();
    expect(isTourDone('patient')).toBe(true);
  });

  it('never starts over an open dialog, and starts once it is gone', async () => {
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    const view = show(true);
    await wait(3000);
    expect(popover()).toBeNull();
    view.rerender(
      <I18nProvider>
        <PatientScreen />
      </I18nProvider>,
    );
    await wait(1300);
    expect(popover()).toHaveTextContent('Fiche patient');
  });

  it('is withdrawn without being counted as seen when the practice locks', async () => {
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    show();
    await wait(700);
    expect(popover()).not.toBeNull();
    act(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));
    await wait(500);
    expect(popover()).toBeNull();
    expect(isTourDone('patient')).toBe(false);
  });
});
