import { fireEvent, screen } from '@testing-library/react';
import { forwardRef, useImperativeHandle } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { InvoiceSettings } from '@/api/contract.gen';
import { setTransport } from '@/api/transport';
import { installFakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { DEFAULT_INVOICE_SETTINGS } from './billing/billingForm';
import { EmailTemplatesPanel } from './EmailTemplatesPanel';

// The rich-text body editor is driven in the journeys; here a text area with
// the same value, change and insert contract stands in for it.
vi.mock('./billing/EmailTemplateBodyEditor', () => ({
  default: forwardRef(function FakeEditor(
    { value, onChange, onFocus, label }: { value: string; onChange: (v: string) => void; onFocus?: () => void; label: string },
    ref,
  ) {
    useImperativeHandle(ref, () => ({ insert: (token: string) => onChange(value + token) }));
    return <textarea aria-label={label} value={value} onFocus={onFocus} onChange={(e) => onChange(e.target.value)} />;
  }),
}));

afterEach(() => setTransport(undefined));

function core(passwordState = 'sealed') {
  let settings: InvoiceSettings = { ...DEFAULT_INVOICE_SETTINGS, smtp_password: 'secret' };
  return installFakeCore({
    get_invoice_settings: () => settings,
    update_invoice_settings: (args) => {
      settings = args.settings as InvoiceSettings;
      return settings;
    },
    get_smtp_password_state: () => passwordState,
  });
}

describe('the e-mail templates tab', () => {
  it('inserts a placeholder where the subject selection was and previews it', async () => {
    core();
    renderWithProviders(<EmailTemplatesPanel />);
    const subject = (await screen.findByLabelText('Sujet (1 facture)')) as HTMLInputElement;
    expect(screen.getByTestId('template-preview-subject')).toHaveTextContent('Facture Tolvarin — Martin');
    // French puts a narrow no-break space before the colon.
    expect(screen.getByTestId('template-preview-subject').parentElement?.textContent).toMatch(/^Sujet\u202f: Facture/);
    fireEvent.focus(subject);
    subject.setSelectionRange(8, 16);
    fireEvent.select(subject);
    fireEvent.click(screen.getByRole('button', { name: 'Prénom' }));
    expect(subject).toHaveValue('Facture {{first_name}} — {{last_name}}');
    expect(screen.getByTestId('template-preview-subject')).toHaveTextContent('Facture Camille — Martin');
  });

  it('edits each pair apart and saves the whole settings', async () => {
    const fake = core();
    renderWithProviders(<EmailTemplatesPanel />);
    const body = await screen.findByLabelText('Corps email (1 facture)');
    fireEvent.focus(body);
    fireEvent.click(screen.getByRole('button', { name: 'Année' }));
    expect(screen.getByTestId('template-preview-body')).toHaveTextContent('Cordialement,2026');

    fireEvent.click(screen.getByRole('radio', { name: 'Pluriel' }));
    fireEvent.change(screen.getByLabelText('Sujet (plusieurs factures)'), {
      target: { value: '{{invoice_count}} factures — {{nom}}' },
    });
    expect(screen.getByTestId('template-preview-subject')).toHaveTextContent('3 factures — Martin');
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Modèles enregistrés.');
    const sent = fake.callsOf('update_invoice_settings')[0]!.settings as InvoiceSettings;
    expect(sent.email_subject_template_multiple).toBe('{{invoice_count}} factures — {{nom}}');
    expect(sent.email_body_template_single.endsWith('Cordialement,{{year}}')).toBe(true);
    expect(sent.smtp_password).toBe('secret');
    expect(Object.keys(sent)).toEqual(Object.keys(DEFAULT_INVOICE_SETTINGS));
  });

  it('says when the stored SMTP password belongs to another database', async () => {
    core('unreadable');
    renderWithProviders(<EmailTemplatesPanel />);
    expect(
      await screen.findByText(/Le mot de passe SMTP enregistré a été chiffré pour une autre base de données/),
    ).toBeInTheDocument();
  });
});
