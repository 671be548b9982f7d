import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { EmailSendJob, EmailSendPlan, EmailSendPlanPatient, Patient } from '@/api/contract.gen';
import { Button } from '@/components/ui';
import { PatientInvoiceList } from '@/patients/PatientInvoiceList';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { sessionListItem } from '@/test/rows';
import { InvoiceEmailDialogs } from './EmailDialogs';
import { EmailQueuePanel } from './EmailQueuePanel';
import { useEmailQueueStore } from './emailQueueStore';
import { emailErrorText, plainTextToHtml, planRows, reconcilePoll, type PollMemory } from './emailSend';
import { useInvoiceEmailActions } from './useInvoiceEmailActions';

const planPatient = (id: number, name: string, lists: Partial<EmailSendPlanPatient> = {}): EmailSendPlanPatient => ({
  patient_id: id,
  patient_name: name,
  selected_session_ids: [],
  prior_missing_invoice_ids: [],
  prior_unsent_invoice_ids: [],
  ...lists,
});

const plan = (...patients: EmailSendPlanPatient[]): EmailSendPlan => ({
  patients,
  selected_total: patients.reduce((n, p) => n + p.selected_session_ids.length, 0),
  prior_missing_invoice_total: patients.reduce((n, p) => n + p.prior_missing_invoice_ids.length, 0),
  prior_unsent_invoice_total: patients.reduce((n, p) => n + p.prior_unsent_invoice_ids.length, 0),
});

const job = (id: string, changes: Partial<EmailSendJob> = {}): EmailSendJob => ({
  job_id: id,
  status: 'running',
  sent: 0,
  total: 1,
  error: null,
  recipient: null,
  deliveries: [],
  warnings: [],
  ...changes,
});

const sentTo = (recipient: string, ids: number[], at: string) => ({
  session_ids: ids,
  status: 'completed',
  recipient,
  error: null,
  sent_at: at,
});

afterEach(() => {
  useEmailQueueStore.setState({ isVisible: false, isMinimized: false, isDetailsOpen: false, jobs: {} });
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('plan rows', () => {
  const alice = planPatient(1, 'Alice Martin', {
    selected_session_ids: [10, 11],
    prior_unsent_invoice_ids: [11, 12],
    prior_missing_invoice_ids: [13],
  });
  it.each([
    ['one e-mail per patient', { sendMode: 'single_email_per_patient', includePriorUnsent: false, autoGenerateMissing: false }, 2, 1],
    ['one e-mail per invoice', { sendMode: 'per_invoice', includePriorUnsent: false, autoGenerateMissing: false }, 2, 2],
    // 11 is both selected and prior unsent: counted once.
    ['with the unsent ones', { sendMode: 'per_invoice', includePriorUnsent: true, autoGenerateMissing: false }, 3, 3],
    ['with the ones to generate', { sendMode: 'single_email_per_patient', includePriorUnsent: true, autoGenerateMissing: true }, 4, 1],
  ] as const)('%s', (_, options, invoices, emails) => {
    expect(planRows(plan(alice), options)).toEqual([
      { patient_id: 1, patient_name: 'Alice Martin', invoice_count: invoices, email_count: emails },
    ]);
  });

  it('gives a patient without invoices no e-mail in either mode', () => {
    const none = plan(planPatient(2, 'Bob'));
    for (const sendMode of ['per_invoice', 'single_email_per_patient'] as const) {
      expect(planRows(none, { sendMode, includePriorUnsent: true, autoGenerateMissing: true })[0]).toMatchObject({
        invoice_count: 0,
        email_count: 0,
      });
    }
  });
});

describe('texts of the flow', () => {
  const t = (key: string, values?: Record<string, string | number>) => (values ? `<${key} ${Object.values(values).join()}>` : `<${key}>`);
  it.each([
    ['', ''],
    ['Validation error: [smtp] SMTP_NOT_CONFIGURED', '<sessions.actions.smtp_missing.description>'],
    ['Validation error: [billing_status] session must be invoiced before sending by email', '<sessions.actions.send_email_requires_invoice>'],
    // The mail server's refusal, told as such in the interface's words.
    ['Internal error: [send_email_smtp] 550 mailbox unavailable', '<email.smtp.refused 550 mailbox unavailable>'],
    ['Validation error: [session_ids] session 4 is already being sent by another job', 'Validation error: [session_ids] session 4 is already being sent by another job'],
  ])('error %j', (text, shown) => {
    expect(emailErrorText(text, t)).toBe(shown);
  });

  it.each([
    ['  ', ''],
    ['Bonjour,\nvoici la facture.\r\nCordialement', 'Bonjour,<br />voici la facture.<br />Cordialement'],
    ['<p>Bonjour</p>\n<p>Merci</p>', '<p>Bonjour</p>\n<p>Merci</p>'],
    ['2 < 3\nfin', '2 < 3<br />fin'],
  ])('body %j', (text, html) => {
    expect(plainTextToHtml(text)).toBe(html);
  });
});

describe('queue polls', () => {
  const fresh = (): PollMemory => ({ seenDeliveries: new Set(), lastStatus: new Map() });

  it('raises one toast when a followed job ends and one refresh per new delivery', () => {
    const memory = fresh();
    const first = reconcilePoll([job('a', { total: 2, sent: 1, deliveries: [sentTo('a@x.test', [1], '2026-03-02T09:00:00+00:00')] })], {}, memory, 1);
    expect(first.toasts).toEqual([]);
    expect(first.newDeliveries).toBe(true);
    const previous = { a: first.views[0]! };
    // The same answer again: nothing new.
    const again = reconcilePoll([job('a', { total: 2, sent: 1, deliveries: [sentTo('a@x.test', [1], '2026-03-02T09:00:00+00:00')] })], previous, memory, 2);
    expect(again).toMatchObject({ toasts: [], newDeliveries: false });
    const done = reconcilePoll(
      [
        job('a', {
          status: 'completed',
          total: 2,
          sent: 2,
          deliveries: [sentTo('a@x.test', [1], '2026-03-02T09:00:00+00:00'), sentTo('b@x.test', [2], '2026-03-02T09:00:07+00:00')],
        }),
      ],
      { a: again.views[0]! },
      memory,
      3,
    );
    expect(done).toMatchObject({ toasts: [{ tone: 'success', sent: 2, total: 2 }], newDeliveries: true });
    expect(reconcilePoll([job('a', { status: 'completed', total: 2, sent: 2 })], { a: done.views[0]! }, memory, 4).toasts).toEqual([]);
  });

  it('raises no toast for a job another page started that is already over', () => {
    expect(reconcilePoll([job('old', { status: 'failed', error: 'x' })], {}, fresh(), 1).toasts).toEqual([]);
  });
});

// The e-mail flow of a list, its dialogs and the page's queue panel.
function Flow({ ids }: { ids: number[] }) {
  const email = useInvoiceEmailActions();
  return (
    <>
      <Button onClick={() => void email.openEmailAssistant(ids, 'single_email_per_patient')}>open</Button>
      <InvoiceEmailDialogs email={email} onReviewInvoice={() => undefined} />
      <EmailQueuePanel />
    </>
  );
}

const PATIENTS = [
  { id: 1, first_name: 'Alice', last_name: 'Martin', email: 'alice@example.test' },
  { id: 2, first_name: 'Bruno', last_name: 'Petit', email: '  ' },
];

function renderFlow(ids: number[], handlers: Record<string, Handler>) {
  const core = installFakeCore({ get_all_patients: () => PATIENTS, ...handlers });
  renderWithProviders(<Flow ids={ids} />);
  fireEvent.click(screen.getByRole('button', { name: 'open' }));
  return core;
}

const assistant = () => screen.findByRole('dialog', { name: 'Assistant d’envoi email' });

describe('the e-mail assistant', () => {
  it('marks the patients whose e-mail address is missing', async () => {
    const core = renderFlow([10, 20], {
      analyze_email_send_plan: () =>
        plan(planPatient(1, 'Alice Martin', { selected_session_ids: [10] }), planPatient(2, 'Bruno Petit', { selected_session_ids: [20] })),
      preview_email_send_for_patient: () => ({
        patient_id: 2,
        patient_name: 'Bruno Petit',
        recipient: '',
        invoice_count: 1,
        email_count: 1,
        subject: 'Votre facture',
        body: 'Bonjour,\nla facture est jointe.',
        session_ids: [20],
      }),
    });
    const dialog = await assistant();
    expect(within(dialog).getByTestId('email-plan-row-2')).toHaveTextContent('Adresse email manquante.');
    expect(within(dialog).getByTestId('email-plan-row-1')).not.toHaveTextContent('Adresse email manquante.');

    // The preview says who it goes to: nobody.
    fireEvent.click(within(within(dialog).getByTestId('email-plan-row-2')).getByRole('button', { name: 'Prévisualiser' }));
    const preview = await screen.findByRole('dialog', { name: 'Prévisualisation de l’email' });
    expect(preview).toHaveTextContent('Adresse email du patient : —');
    // (The test page's sanitiser drops text before the first tag; a browser keeps it.)
    expect(within(preview).getByTestId('email-preview-body').innerHTML).toContain('<br>la facture est jointe.');
    expect(core.callsOf('preview_email_send_for_patient')).toEqual([
      { patientId: 2, sessionIds: [10, 20], includePriorUnsent: false, autoGenerateMissing: false, sendMode: 'single_email_per_patient' },
    ]);
  });

  it('counts the invoices to generate and asks the job to generate and include them', async () => {
    const core = renderFlow([10], {
      analyze_email_send_plan: () =>
        plan(planPatient(1, 'Alice Martin', { selected_session_ids: [10], prior_missing_invoice_ids: [14, 15] })),
      enqueue_send_invoice_email: () => 'job-1',
      get_email_send_jobs: () => [job('job-1')],
      get_email_send_summary: () => ({ total: 1, running: 1, completed: 0, failed: 0 }),
    });
    const dialog = await assistant();
    expect(dialog).toHaveTextContent('Séances du mois sans facture : 2');
    const row = within(dialog).getByTestId('email-plan-row-1');
    expect(within(row).getAllByRole('cell').map((cell) => cell.textContent).slice(1, 3)).toEqual(['1', '1']);
    fireEvent.click(within(dialog).getByLabelText('Générer et inclure les factures des autres séances du mois'));
    expect(within(row).getAllByRole('cell').map((cell) => cell.textContent).slice(1, 3)).toEqual(['3', '1']);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Envoyer par email' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Assistant d’envoi email' })).toBeNull());
    expect(core.callsOf('enqueue_send_invoice_email')).toEqual([
      { sessionIds: [10], sendMode: 'single_email_per_patient', includePriorUnsent: false, autoGenerateMissing: true },
    ]);
    expect(await screen.findByText('Envoi email planifié en arrière-plan.')).toBeInTheDocument();
    expect(await screen.findByTestId('email-queue')).toHaveTextContent('File : 1 en cours · 0 terminés · 0 en échec');
  });

  it('stays open and says so when the job cannot be queued', async () => {
    renderFlow([10], {
      analyze_email_send_plan: () => plan(planPatient(1, 'Alice Martin', { selected_session_ids: [10] })),
      enqueue_send_invoice_email: () => {
        throw new Error('refused');
      },
    });
    const dialog = await assistant();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Envoyer par email' }));
    expect(await screen.findByText('Échec de l’envoi de la facture par email.')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Envoyer par email' })).toBeEnabled();
    expect(useEmailQueueStore.getState().jobs).toEqual({});
  });
});

describe('the send queue', () => {
  it('shows a failed job with its reason, in the panel, a toast and the details', async () => {
    const failed = job('4c1f0e2a-1111-4222-8333-444455556666', {
      status: 'failed',
      total: 2,
      sent: 1,
      error: 'Validation error: [smtp] smtp_not_configured',
      recipient: 'alice@example.test',
      deliveries: [
        sentTo('alice@example.test', [10], '2026-03-02T09:00:00.123456700+00:00'),
        { session_ids: [20], status: 'failed', recipient: null, error: 'Validation error: [smtp] smtp_not_configured', sent_at: '2026-03-02T09:00:09+00:00' },
      ],
      warnings: ['Validation error: [session_ids] session 30 is already being sent by another job'],
    });
    installFakeCore({
      get_email_send_jobs: () => [failed],
      get_email_send_summary: () => ({ total: 1, running: 0, completed: 0, failed: 1 }),
    });
    renderWithProviders(<EmailQueuePanel />);
    act(() => useEmailQueueStore.getState().addJob(failed.job_id));

    const panel = await screen.findByTestId('email-queue');
    const smtpMissing = 'Impossible d’envoyer des emails tant que la configuration SMTP n’est pas renseignée.';
    await waitFor(() => expect(panel).toHaveTextContent(smtpMissing));
    expect(panel).toHaveTextContent('#4c1f0e2a');
    expect(panel).toHaveTextContent('Progression : 1/2');
    expect(panel).toHaveTextContent('session 30 is already being sent by another job');
    expect(await screen.findByText(`Échec de l’envoi : ${smtpMissing}`)).toBeInTheDocument();

    fireEvent.click(within(panel).getByRole('button', { name: 'Agrandir' }));
    const details = await screen.findByRole('dialog', { name: 'Détails des envois email' });
    const failedList = within(details).getByRole('region', { name: 'En échec' });
    expect(failedList).toHaveTextContent('Séances : 20');
    expect(failedList).toHaveTextContent(smtpMissing);
    expect(within(details).getByRole('region', { name: 'Terminés' })).toHaveTextContent('alice@example.test');
    expect(within(details).getByRole('region', { name: 'En cours' })).toHaveTextContent('—');
  });
});

describe('the billing tab', () => {
  const PATIENT = { id: 1, first_name: 'Alice', last_name: 'Martin', preferred_first_name: null, email: 'alice@example.test' } as Patient;
  const invoiced = { billing_status: 'invoiced', invoice_number: '2026-0001', invoice_file_path: '/f/2026-0001.pdf', tariff_label: 'Séance' };

  it('sends an unsent invoice and sends a sent one again', async () => {
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    const core = installFakeCore({
      list_sessions: () => ({
        items: [
          sessionListItem(11, { ...invoiced, email_status: 'sent', email_sent_at: '2026-03-02T09:00:00+00:00' }),
          sessionListItem(12, { ...invoiced, invoice_number: '2026-0002', date_start: '2026-03-08T10h00' }),
        ],
        total: 2,
        page: 1,
        page_size: 200,
      }),
      list_undeposited_portal_sessions: () => [],
      get_all_patients: () => [PATIENT],
      analyze_email_send_plan: ({ sessionIds }) => plan(planPatient(1, 'Alice Martin', { selected_session_ids: sessionIds as number[] })),
      enqueue_send_invoice_email: () => 'job-resend',
      get_email_send_jobs: () => [job('job-resend')],
      get_email_send_summary: () => ({ total: 1, running: 1, completed: 0, failed: 0 }),
    });
    renderWithProviders(<PatientInvoiceList patient={PATIENT} />);

    // Only the unsent invoice goes with "send unsent".
    const sendUnsent = await screen.findByRole('button', { name: 'Envoyer les non envoyées' });
    await waitFor(() => expect(sendUnsent).toBeEnabled());
    fireEvent.click(sendUnsent);
    let dialog = await assistant();
    expect(core.callsOf('analyze_email_send_plan').at(-1)).toEqual({ sessionIds: [12] });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    const sentCard = screen.getByTestId('invoice-card-11');
    expect(within(screen.getByTestId('invoice-card-12')).getByRole('button', { name: 'Envoyer' })).toBeInTheDocument();
    fireEvent.click(within(sentCard).getByRole('button', { name: 'Renvoyer' }));
    dialog = await assistant();
    expect(core.callsOf('analyze_email_send_plan').at(-1)).toEqual({ sessionIds: [11] });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Envoyer par email' }));
    await waitFor(() => expect(core.callsOf('enqueue_send_invoice_email')).toHaveLength(1));
    expect(core.callsOf('enqueue_send_invoice_email')[0]).toEqual({
      sessionIds: [11],
      sendMode: 'per_invoice',
      includePriorUnsent: false,
      autoGenerateMissing: false,
    });
    expect(Object.keys(useEmailQueueStore.getState().jobs)).toEqual(['job-resend']);
  });
});
