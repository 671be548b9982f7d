import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InvoiceNumberingSettings, InvoiceSettings } from '@/api/contract.gen';
import { setTransport } from '@/api/transport';
import { changeLanguage } from '@/i18n/i18n';
import { whenNoUnsavedWork } from '@/lib/useUnsavedChangesGuard';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { DEFAULT_INVOICE_SETTINGS } from './billing/billingForm';
import { BillingSettingsPanel } from './BillingSettingsPanel';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The tab reads once the database is open, as it is when the settings are shown.
beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));

// The page's PDF engine is not what these tests look at.
vi.mock('@/invoices/pdf/render', () => ({ renderInvoicePdf: async () => 'JVBERi0=' }));

afterEach(async () => {
  setTransport(undefined);
  await changeLanguage('fr');
});

const year = String(new Date().getFullYear());

function core(
  stored: Partial<InvoiceSettings> = {},
  numbering: Partial<InvoiceNumberingSettings> = {},
  kind: 'fake' | 'loopback' = 'fake',
) {
  let settings: InvoiceSettings = { ...DEFAULT_INVOICE_SETTINGS, ...stored };
  let series: InvoiceNumberingSettings = {
    format: 'YEAR_SEQ',
    custom_template: null,
    padding: 4,
    current_period: year,
    current_next_number: 12,
    ...numbering,
  };
  return installFakeCore({
    get_invoice_settings: () => settings,
    update_invoice_settings: (args) => {
      settings = args.settings as InvoiceSettings;
      return settings;
    },
    get_invoice_numbering: () => series,
    set_invoice_numbering: (args) => {
      series = args.settings as InvoiceNumberingSettings;
      return series;
    },
    detect_invoice_number_duplicates: () => [],
    get_payment_methods: () => ['Espèces'],
    'plugin:path|resolve_directory': () => '/home/claire',
    'plugin:path|join': (args) => (args.paths as string[]).join('/'),
  }, { kind });
}

const preview = () => screen.getByTestId('invoice-number-preview').textContent;

describe('the billing tab', () => {
  it('shows the next number live as the prefix and the numbering change', async () => {
    core({ invoice_prefix: 'F' });
    renderWithProviders(<BillingSettingsPanel />);
    await screen.findByTestId('invoice-number-preview');
    expect(preview()).toBe(`F-${year}-0012`);
    fireEvent.change(screen.getByLabelText('Préfixe de numérotation'), { target: { value: ' CAB ' } });
    expect(preview()).toBe(`CAB-${year}-0012`);
    fireEvent.change(screen.getByLabelText('Format'), { target: { value: 'SEQ' } });
    fireEvent.change(screen.getByLabelText('Largeur de la séquence'), { target: { value: '6' } });
    expect(preview()).toBe('CAB-000012');
    fireEvent.change(screen.getByLabelText('Format'), { target: { value: 'CUSTOM' } });
    fireEvent.change(screen.getByLabelText('Gabarit'), { target: { value: 'N#{year} {seq}' } });
    expect(screen.getByLabelText('Gabarit')).toHaveValue('N{year}{seq}');
    expect(preview()).toBe(`N${year}000012`);
  });

  it('saves the whole form, not the numbering', async () => {
    const fake = core();
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText('Nom du cabinet'), { target: { value: 'Cabinet des Lilas' } });
    fireEvent.click(screen.getByLabelText('Utiliser LibreOffice pour générer les PDFs'));
    fireEvent.change(screen.getByLabelText('Dossier de sortie des factures'), { target: { value: '  ' } });
    const saveButtons = screen.getAllByRole('button', { name: 'Enregistrer' });
    fireEvent.click(saveButtons[saveButtons.length - 1]!);
    await screen.findByText('Paramètres de facturation enregistrés.');
    const sent = fake.callsOf('update_invoice_settings')[0]!.settings as InvoiceSettings;
    expect(Object.keys(sent)).toEqual(Object.keys(DEFAULT_INVOICE_SETTINGS));
    expect(sent.structure_name).toBe('Cabinet des Lilas');
    expect(sent.use_libreoffice).toBe(true);
    expect(sent.output_dir).toBeNull();
    expect(fake.callsOf('set_invoice_numbering')).toHaveLength(0);
  });

  it('leaves out its save button for a host that saves the form itself', async () => {
    core();
    renderWithProviders(<BillingSettingsPanel hideActions />);
    await screen.findByLabelText('Nom du cabinet');
    // The numbering arrives by its own read: its button is waited for, then it is the only one.
    const block = screen.getByRole('region', { name: 'Numérotation des factures' });
    const numberingSave = await within(block).findByRole('button', { name: 'Enregistrer' });
    expect(screen.getAllByRole('button', { name: 'Enregistrer' })).toEqual([numberingSave]);
  });

  it('saves the numbering on its own', async () => {
    const fake = core();
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText('Prochain numéro'), { target: { value: '20' } });
    fireEvent.click(within(screen.getByRole('region', { name: 'Numérotation des factures' })).getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Numérotation enregistrée.');
    expect(fake.callsOf('set_invoice_numbering')[0]!.settings).toMatchObject({ current_next_number: 20, padding: 4 });
    expect(fake.callsOf('update_invoice_settings')).toHaveLength(0);
  });

  it('stores the prefix its example shows with the numbering, and no other field of the form', async () => {
    const fake = core({ invoice_prefix: 'F', structure_name: 'Cabinet' });
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText('Nom du cabinet'), { target: { value: 'Cabinet des Lilas' } });
    fireEvent.change(screen.getByLabelText('Préfixe de numérotation'), { target: { value: 'CAB' } });
    const block = screen.getByRole('region', { name: 'Numérotation des factures' });
    fireEvent.click(await within(block).findByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Numérotation enregistrée.');
    expect(fake.callsOf('update_invoice_settings')).toHaveLength(1);
    expect(fake.callsOf('update_invoice_settings')[0]!.settings).toMatchObject({ invoice_prefix: 'CAB', structure_name: 'Cabinet' });
    expect(fake.callsOf('set_invoice_numbering')).toHaveLength(1);
  });

  it('asks before lowering the next number and keeps the edit when the core refuses', async () => {
    const fake = core();
    fake.on('set_invoice_numbering', () => {
      throw refusal({
        ValidationError:
          '[current_next_number] next number 5 would reissue an already-issued invoice number (max issued sequence for this period is 11); it must be greater than 11',
      });
    });
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText('Prochain numéro'), { target: { value: '5' } });
    const block = screen.getByRole('region', { name: 'Numérotation des factures' });
    fireEvent.click(within(block).getByRole('button', { name: 'Enregistrer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Garder le numéro actuel' }));
    expect(fake.callsOf('set_invoice_numbering')).toHaveLength(0);

    fireEvent.click(within(block).getByRole('button', { name: 'Enregistrer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Abaisser quand même' }));
    await screen.findByText('Ce prochain numéro réattribuerait un numéro déjà émis : il doit être supérieur à 11.');
    expect(screen.getByLabelText('Prochain numéro')).toHaveValue(5);
  });

  // Every field of the tab counts, not only the form's: leaving with any of
  // them changed asks first, and dropping the change draws the stored value
  // again.
  it.each([
    ['an unsaved next number', 'Prochain numéro', '57', 12],
    ['an unsaved sequence width', 'Largeur de la séquence', '6', 4],
    ['an unsaved format', 'Format', 'SEQ', 'YEAR_SEQ'],
    ['a payment method typed but not added', 'Ajouter un moyen de paiement', 'Lydia', ''],
  ] as const)('asks before leaving %s, and drops it on request', async (_what, label, typed, stored) => {
    core();
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText(label), { target: { value: typed } });
    const left = vi.fn();
    whenNoUnsavedWork(left);
    const ask = await screen.findByRole('dialog', { name: 'Abandonner les modifications\u202f?' });
    expect(left).not.toHaveBeenCalled();
    fireEvent.click(within(ask).getByRole('button', { name: 'Abandonner' }));
    expect(left).toHaveBeenCalledOnce();
    await waitFor(() => expect(screen.getByLabelText(label)).toHaveValue(stored));
    whenNoUnsavedWork(left);
    expect(left).toHaveBeenCalledTimes(2);
  });

  it('leaves a saved numbering without a question', async () => {
    core();
    renderWithProviders(<BillingSettingsPanel />);
    fireEvent.change(await screen.findByLabelText('Prochain numéro'), { target: { value: '57' } });
    fireEvent.click(within(screen.getByRole('region', { name: 'Numérotation des factures' })).getByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Numérotation enregistrée.');
    // The toast may show a moment before the block has heard its own save.
    const left = vi.fn();
    await waitFor(() => {
      whenNoUnsavedWork(left);
      expect(left).toHaveBeenCalled();
    });
  });

  it('refuses a custom template without {seq} before asking the core', async () => {
    const fake = core({}, { format: 'CUSTOM', custom_template: 'F-{year}' });
    renderWithProviders(<BillingSettingsPanel />);
    const block = await screen.findByRole('region', { name: 'Numérotation des factures' });
    fireEvent.click(await within(block).findByRole('button', { name: 'Enregistrer' }));
    await screen.findByText('Le gabarit doit contenir {seq}.');
    expect(fake.callsOf('set_invoice_numbering')).toHaveLength(0);
  });

  it('lists duplicated numbers and leaves the practitioner fields empty without a profile', async () => {
    const fake = core();
    fake.on('detect_invoice_number_duplicates', () => [{ invoice_number: '2025-0007', count: 2 }]);
    renderWithProviders(<BillingSettingsPanel />);
    expect(await screen.findByText('2025-0007 (2)')).toBeInTheDocument();
    const practitioner = screen.getByRole('region', { name: 'Données du praticien' });
    expect(within(practitioner).getAllByText('—')).toHaveLength(3);
    expect(screen.getByLabelText('Dossier de sortie des factures')).toHaveAttribute(
      'placeholder',
      'Par défaut\u202f: /home/claire/invoices',
    );
  });

  // The account's profile, as the core keeps it after a sign-in.
  const PROFILE = {
    practitioner_id: 'prac-1',
    first_name: 'Claire',
    last_name: 'Martin',
    email: 'claire@cabinet.fr',
    rpps: '10101010101',
    siren: '123456789',
    phone: null,
    city: 'Lyon',
    cabinet: { address_line1: '12 rue des Lilas', address_line2: null, postcode: '69003', city: 'Lyon', country: 'FR' },
  };

  it.each([
    ['fr', 'Données du praticien', ['SIREN\u202f: 123456789', 'RPPS\u202f: 10101010101', 'Adresse du cabinet\u202f: 12 rue des Lilas 69003 Lyon FR']],
    ['en', 'Practitioner data', ['SIREN: 123456789', 'RPPS: 10101010101', 'Clinic address: 12 rue des Lilas 69003 Lyon FR']],
  ] as const)('shows the signed-in practitioner\'s identifiers and address (%s)', async (language, title, lines) => {
    await changeLanguage(language);
    const fake = core();
    fake.on('get_practitioner_profile', () => PROFILE);
    renderWithProviders(<BillingSettingsPanel />);
    const practitioner = await screen.findByRole('region', { name: title });
    await waitFor(() => expect(within(practitioner).queryAllByText('—')).toHaveLength(0));
    expect([...practitioner.querySelectorAll('p')].map((p) => p.textContent)).toEqual(lines);
  });

  it('shows the core refusal of a save', async () => {
    const fake = core();
    fake.on('update_invoice_settings', () => {
      throw refusal('La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.');
    });
    renderWithProviders(<BillingSettingsPanel />);
    await screen.findByLabelText('Nom du cabinet');
    const saveButtons = screen.getAllByRole('button', { name: 'Enregistrer' });
    fireEvent.click(saveButtons[saveButtons.length - 1]!);
    await waitFor(() =>
      expect(
        screen.getByText('La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.'),
      ).toBeInTheDocument(),
    );
  });

  describe('the invoice preview', () => {
    const sample = {
      invoice_number: `${year}-0012`,
      output_dir: '/tmp/tolvarin/invoice-preview',
      base_filename: `fact_${year}-0012_sample`,
    };
    const previewButton = () => screen.findByRole('button', { name: 'Prévisualiser la facture' });

    it('saves the form first, then has the core fill its template, and lists the warnings', async () => {
      const fake = core({ use_libreoffice: true });
      fake.on('preview_invoice', () => ({
        generated_count: 1,
        output_files: ['/tmp/p.pdf'],
        output_dir: '/tmp',
        warnings: ['logo_path_unavailable', 'logo_path_unavailable'],
        missing_fields: [],
        invoice_numbers: [`${year}-0012`],
      }));
      renderWithProviders(<BillingSettingsPanel />);
      fireEvent.change(await screen.findByLabelText('Nom du cabinet'), { target: { value: 'Cabinet des Lilas' } });
      fireEvent.click(await previewButton());
      await screen.findByText('Prévisualisation générée avec 2 avertissement(s).');
      const order = fake.calls.map((c) => c.command).filter((c) => c === 'update_invoice_settings' || c === 'preview_invoice');
      expect(order).toEqual(['update_invoice_settings', 'preview_invoice']);
      expect((fake.callsOf('update_invoice_settings')[0]!.settings as InvoiceSettings).structure_name).toBe('Cabinet des Lilas');
      const box = screen.getByRole('status', { name: 'Avertissements' });
      expect(within(box).getAllByRole('listitem')).toHaveLength(1);
      expect(fake.callsOf('prepare_preview_invoice_data')).toHaveLength(0);
    });

    it('draws a sample in the page, saves it as a preview of no session and opens it', async () => {
      const fake = core({ use_libreoffice: false });
      fake.on('prepare_preview_invoice_data', () => sample);
      fake.on('save_invoice_pdf', () => '/tmp/tolvarin/invoice-preview/sample.pdf');
      fake.on('open_file_path', () => null);
      renderWithProviders(<BillingSettingsPanel />);
      fireEvent.click(await previewButton());
      await screen.findByText('Prévisualisation générée.');
      expect(fake.callsOf('save_invoice_pdf')[0]).toMatchObject({
        sessionId: 0,
        pdfBytes: 'JVBERi0=',
        invoiceNumber: sample.invoice_number,
        outputDir: sample.output_dir,
        baseFilename: sample.base_filename,
        mode: 'preview',
      });
      expect(fake.callsOf('open_file_path')).toEqual([{ filePath: '/tmp/tolvarin/invoice-preview/sample.pdf' }]);
      expect(fake.callsOf('preview_invoice')).toHaveLength(0);
    });

    // A browser tab may run where no viewer shows what the system opens: the
    // drawn sample is shown in the page, and the template's is named.
    it('in a browser tab shows the drawn sample in the page, and names the file of the template\'s', async () => {
      const fake = core({ use_libreoffice: false }, {}, 'loopback');
      fake.on('prepare_preview_invoice_data', () => sample);
      fake.on('save_invoice_pdf', () => '/tmp/tolvarin/invoice-preview/sample.pdf');
      fake.on('preview_invoice', () => ({
        generated_count: 1,
        output_files: ['/tmp/tolvarin/invoice-preview/modele.pdf'],
        output_dir: '/tmp/tolvarin/invoice-preview',
        warnings: [],
        missing_fields: [],
        invoice_numbers: [`${year}-0012`],
      }));
      renderWithProviders(<BillingSettingsPanel />);
      fireEvent.click(await previewButton());
      const shown = await screen.findByRole('dialog', { name: 'Aperçu de la facture' });
      expect(within(shown).getByTitle('Aperçu de la facture')).toHaveAttribute('src', 'data:application/pdf;base64,JVBERi0=');
      expect(fake.callsOf('save_invoice_pdf')).toHaveLength(1);
      expect(fake.callsOf('open_file_path')).toHaveLength(0);
      fireEvent.click(within(shown).getAllByRole('button', { name: 'Fermer' })[0]!);
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

      fireEvent.click(screen.getByLabelText('Utiliser LibreOffice pour générer les PDFs'));
      fireEvent.click(await previewButton());
      expect(await screen.findByText('Aperçu enregistré dans /tmp/tolvarin/invoice-preview/modele.pdf')).toBeInTheDocument();
      expect(screen.queryByRole('dialog')).toBeNull();
    });

    it('reports a failure with its reason and lets the practitioner try again', async () => {
      const fake = core({ use_libreoffice: false });
      fake.on('prepare_preview_invoice_data', () => sample);
      fake.on('save_invoice_pdf', () => {
        throw new Error('not an invoice folder');
      });
      renderWithProviders(<BillingSettingsPanel />);
      fireEvent.click(await previewButton());
      await screen.findByText('Impossible de générer la prévisualisation. (not an invoice folder)');
      expect(fake.callsOf('open_file_path')).toHaveLength(0);
      await waitFor(async () => expect(await previewButton()).toBeEnabled());
    });
  });
});
