import { fireEvent, screen, waitFor } from '@testing-library/react';
import { forwardRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InvoiceSettings } from '@/api/contract.gen';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { deferred, installFakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { DEFAULT_INVOICE_SETTINGS } from './billing/billingForm';
import { SettingsScreen } from './SettingsScreen';

// The rich-text body editor is driven in the journeys; a text area stands in.
vi.mock('./billing/EmailTemplateBodyEditor', () => ({
  default: forwardRef(function FakeEditor({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
    return <textarea aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} />;
  }),
}));

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
  setTransport(undefined);
});

// The core's settings file, and reads of it that can be held back: once
// asked to, the reads that follow the next save wait until `release`.
function settingsCore() {
  let file: InvoiceSettings = { ...DEFAULT_INVOICE_SETTINGS, smtp_host: 'old.mail.test', smtp_from_email: 'cabinet@cabinet.test' };
  let holdAfterSave = false;
  let holding = false;
  const held: (() => void)[] = [];
  installFakeCore({
    get_invoice_settings: () => {
      if (!holding) return file;
      const read = deferred<InvoiceSettings>();
      held.push(() => read.resolve(file));
      return read.promise;
    },
    update_invoice_settings: (args) => {
      file = args.settings as InvoiceSettings;
      holding = holdAfterSave;
      holdAfterSave = false;
      return file;
    },
    get_smtp_password_state: () => 'none',
    get_practitioner_profile: () => null,
  });
  return {
    file: () => file,
    holdReadsAfterSave: () => {
      holdAfterSave = true;
    },
    release: () => {
      holding = false;
      held.splice(0).forEach((answer) => answer());
    },
  };
}

describe('the tabs that share the invoice settings', () => {
  it('keep both tabs\' values when the second is opened and saved before the first save is read again', async () => {
    const core = settingsCore();
    renderWithProviders(<SettingsScreen />, { route: '/settings?tab=smtp' });
    fireEvent.change(await screen.findByLabelText('Serveur SMTP'), { target: { value: 'new.mail.test' } });
    // The reads that follow the save stay unanswered while the next tab opens.
    core.holdReadsAfterSave();
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Paramètres email enregistrés.');
    expect(core.file().smtp_host).toBe('new.mail.test');

    fireEvent.click(screen.getByRole('tab', { name: "Modèles d'e-mail" }));
    core.release();
    const subject = await screen.findByLabelText('Sujet (1 facture)');
    fireEvent.change(subject, { target: { value: 'Votre facture — {{last_name}}' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Modèles enregistrés.');

    await waitFor(() => expect(core.file().email_subject_template_single).toBe('Votre facture — {{last_name}}'));
    expect(core.file().smtp_host).toBe('new.mail.test');
    expect(core.file().smtp_from_email).toBe('cabinet@cabinet.test');
  });
});
