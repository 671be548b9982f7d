import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { SmtpSettingsPanel } from './SmtpSettingsPanel';

const stored = {
  invoice_prefix: '',
  document_type: 'note',
  paid_label: '',
  vat_statement: '',
  logo_path: null,
  signature_path: null,
  civility: 'none',
  display_name: '',
  professional_title: '',
  structure_name: '',
  smtp_provider: 'custom',
  smtp_host: 'mail.cabinet.test',
  smtp_port: 2525,
  smtp_security: 'none',
  smtp_username: 'cabinet',
  smtp_password: '',
  smtp_from_email: 'cabinet@cabinet.test',
  email_subject_template_single: '',
  email_subject_template_multiple: '',
  email_body_template_single: '',
  email_body_template_multiple: '',
  open_invoice_after_generate: true,
  output_dir: null,
  use_libreoffice: false,
};

describe('the SMTP tab', () => {
  it('takes a preset, keeps it when back to custom, and saves what is on screen before testing', async () => {
    const calls: string[] = [];
    let saved: Record<string, unknown> | null = null;
    installFakeCore({
      get_invoice_settings: () => stored,
      get_practitioner_profile: () => null,
      update_invoice_settings: (args) => {
        calls.push('update_invoice_settings');
        saved = args.settings as Record<string, unknown>;
        return args.settings;
      },
      test_smtp_connection: () => {
        calls.push('test_smtp_connection');
        return { status: 'ok', detail: 'smtp connection tested via direct transport' };
      },
    });
    renderWithProviders(<SmtpSettingsPanel />);
    const provider = await screen.findByLabelText('Fournisseur');
    fireEvent.change(provider, { target: { value: 'yahoo' } });
    expect(screen.getByLabelText('Port')).toHaveValue(465);
    expect(screen.getByLabelText('Sécurité')).toHaveValue('ssl_tls');
    fireEvent.change(provider, { target: { value: 'custom' } });
    expect(screen.getByLabelText('Serveur SMTP')).toHaveValue('smtp.mail.yahoo.com');
    expect(screen.getByLabelText('Port')).toHaveValue(465);

    fireEvent.change(screen.getByLabelText('Mot de passe / mot de passe d’application'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Tester la connexion SMTP' }));
    await waitFor(() => expect(calls).toEqual(['update_invoice_settings', 'test_smtp_connection']));
    expect(saved).toMatchObject({ smtp_provider: 'custom', smtp_port: 465, smtp_security: 'ssl_tls', smtp_password: 'secret' });
    expect(await screen.findByText('Connexion SMTP validée.')).toBeInTheDocument();
  });

  it('shows a refused sender in the interface language at its field, until the field changes', async () => {
    installFakeCore({
      get_invoice_settings: () => stored,
      get_practitioner_profile: () => null,
      // As the core answers it: its display text, not a refusal object.
      update_invoice_settings: () => {
        throw refusal('Validation error: [email] format is invalid');
      },
    });
    renderWithProviders(<SmtpSettingsPanel />);
    const sender = await screen.findByLabelText('Email expéditeur');
    fireEvent.change(sender, { target: { value: 'cabinet@exemple' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    const said = 'Saisissez une adresse e-mail d’expéditeur valide (par exemple cabinet@exemple.fr).';
    await waitFor(() => expect(screen.getAllByText(said)).toHaveLength(2));
    expect(sender).toHaveAttribute('aria-invalid', 'true');
    expect(sender).toHaveAccessibleDescription(said);
    expect(screen.queryByText(/Validation error|format is invalid/)).toBeNull();
    fireEvent.change(sender, { target: { value: 'cabinet@exemple.fr' } });
    expect(sender).not.toHaveAttribute('aria-invalid');
  });
});
