import { fireEvent, screen, waitFor } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, expect, it } from 'vitest';
import type { Patient, SessionProfile } from '@/api/contract.gen';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { useEmailQueueStore } from './emailQueueStore';
import { SessionProfileScreen } from './SessionProfileScreen';

const PROFILE: SessionProfile = {
  id: 5,
  patient_id: 1,
  patient_display_name: 'Alice Martin',
  date_start: '2026-03-03T09h00',
  duration_min: 50,
  modality: 'in_person',
  motive: '',
  status: 'completed',
  payment_status: 'paid',
  billing_status: 'invoiced',
  email_status: null,
  email_sent_at: null,
  email_recipient: null,
  invoice_number: '2026-0001',
  invoice_file_path: '/invoices/2026-0001.pdf',
  tariff_id: 1,
  tariff_label: 'Séance individuelle',
  tariff_amount: 60,
  billed_amount: 60,
  tariff_amount_minor: 6000,
  billed_amount_minor: 6000,
  currency: 'EUR',
  created_at: '2026-03-01T08:00:00Z',
  updated_at: '2026-03-01T08:00:00Z',
  payment_method: null,
};
const PATIENT = { id: 1, first_name: 'Alice', last_name: 'Martin', preferred_first_name: null, email: 'alice@example.test' } as Patient;

afterEach(() => {
  useEmailQueueStore.setState({ isVisible: false, isMinimized: false, isDetailsOpen: false, jobs: {} });
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

it('waits for a patient still being read instead of calling the address missing', async () => {
  useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
  let release: (patient: Patient) => void = () => {};
  const reads: Promise<Patient>[] = [];
  const core = installFakeCore({
    get_session_profile: () => PROFILE,
    // The first read is refused (it was made behind the lock); the next one
    // is still on its way when the practitioner clicks.
    get_patient: () => {
      if (reads.length === 0) {
        reads.push(Promise.resolve(PATIENT));
        throw new Error('[require_unlocked_database] unauthorized');
      }
      const read = new Promise<Patient>((resolve) => {
        release = resolve;
      });
      reads.push(read);
      return read;
    },
    get_session_email_timeline: () => [],
    get_session_update_timeline: () => [],
    enqueue_send_invoice_email: () => 'job-1',
    get_email_send_jobs: () => [],
    get_email_send_summary: () => ({ total: 0, running: 0, completed: 0, failed: 0 }),
  });
  renderWithProviders(
    <Routes>
      <Route path="/sessions/:id" element={<SessionProfileScreen />} />
    </Routes>,
    { route: '/sessions/5' },
  );
  const send = await screen.findByRole('button', { name: 'Envoyer par email' });
  await waitFor(() => expect(reads.length).toBe(1));
  fireEvent.click(send);
  await waitFor(() => expect(reads.length).toBe(2));
  expect(screen.queryByText('Adresse email manquante.')).toBeNull();
  release(PATIENT);
  expect(await screen.findByText('Envoi email planifié en arrière-plan.')).toBeTruthy();
  expect(core.callsOf('enqueue_send_invoice_email')).toHaveLength(1);
});
