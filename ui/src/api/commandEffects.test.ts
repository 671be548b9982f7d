import type { QueryClient, QueryKey } from '@tanstack/react-query';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { commandEffects, keptAnswers, keyIsUnder, READ, type KeptAnswer } from './commandEffects';
import { asOneBatch, invokeRaw } from './client';
import { createQueryClient, queryKeys } from './queryClient';
import { setTransport } from './transport';

afterEach(() => setTransport(undefined));

// Every command name the page's code sends, read from its sources: the
// command objects, the transport and anything else calling the command
// client with a name.
function commandsSentByThePage(): Set<string> {
  const sources = import.meta.glob<string>('/src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });
  const sent = new Set<string>();
  for (const [file, text] of Object.entries(sources)) {
    if (/\.test\.tsx?$/.test(file) || file.startsWith('/src/test/') || file.endsWith('/contract.gen.ts')) continue;
    for (const call of text.matchAll(/\binvoke(?:Raw|Command|KeepingRefusal)?\b[^(\n]*\(\s*['"]([^'"]+)['"]/g)) sent.add(call[1]!);
  }
  return sent;
}

// Keys as the screens ask them, a few under each kept answer.
const day = '2026-03-01';
const samples: Record<KeptAnswer, readonly QueryKey[]> = {
  sessions: [
    [...queryKeys.sessions.list({ search: '' }, 'date', 'desc', 1, null, null), 10],
    queryKeys.sessions.detail('3'),
    queryKeys.sessions.agenda(day, day),
    ['sessions', 'profile', '3', 'emails'],
  ],
  patients: [queryKeys.patients.list(), queryKeys.patients.detail('3'), queryKeys.patients.timeline('3'), queryKeys.patients.withRemainingMutuelle],
  patientBilling: [queryKeys.patientBilling.summary('3'), queryKeys.patientBilling.summary(4)],
  dashboard: [queryKeys.dashboard.stats(day), queryKeys.dashboard.recentPatients(5)],
  activity: [queryKeys.activity.financialSummary(day, day), queryKeys.activity.latestActivityDate],
  tariffs: [queryKeys.tariffs.all],
  patientPortal: [queryKeys.patientPortal.undeposited(3), queryKeys.patientPortal.space(3)],
  concepts: [queryKeys.concepts.patient('3'), queryKeys.concepts.mentions('3', 'c1')],
  calendarConflicts: [queryKeys.calendarConflicts.list(false), queryKeys.calendarConflicts.list(true)],
  externalCalendarEvents: [queryKeys.externalCalendarEvents(day, day)],
  practitionerProfile: [queryKeys.settings.profile()],
  invoiceSettings: [[...queryKeys.settings.invoice(), true], [...queryKeys.settings.invoice(), 'smtp-password-state']],
  agendaDisplay: [queryKeys.settings.agendaDisplay],
  paymentMethods: [queryKeys.settings.paymentMethods],
  recoveryStatus: [queryKeys.security.recoveryStatus],
  biometricStatus: [queryKeys.security.biometricStatus],
  backupStatus: [queryKeys.backup.status],
  backupConfig: [queryKeys.backup.config],
  localBackups: [queryKeys.backup.localBackups],
  remoteBackups: [queryKeys.backup.remoteSnapshots],
  recoverableBackups: [queryKeys.backup.recoverable],
  onboardingStatus: [queryKeys.onboarding.status],
};
const ALL = Object.keys(samples) as KeptAnswer[];

// A cache in use holding an answer under every sample key.
function keptCache(): QueryClient {
  const client = createQueryClient();
  client.mount();
  for (const keys of Object.values(samples)) for (const key of keys) client.setQueryData(key, 'kept');
  return client;
}

// The kept answers marked stale, each whole or not at all.
function staleAnswers(client: QueryClient): KeptAnswer[] {
  return ALL.filter((name) => {
    const marks = samples[name].map((key) => client.getQueryState(key)?.isInvalidated === true);
    expect(new Set(marks).size, `${name} partly stale`).toBe(1);
    return marks[0];
  });
}

// Sends `command` through the page's road to a core that accepts it and
// gives the kept answers it left stale.
async function refreshedBy(command: string): Promise<KeptAnswer[]> {
  installFakeCore({ [command]: () => null });
  const client = keptCache();
  try {
    await invokeRaw(command);
    return staleAnswers(client);
  } finally {
    client.unmount();
  }
}

// What each write refreshes, by kept answer. The groups: the sessions' rows
// and their figures; the same with the invoices deposited on the portal; the
// same with the slots compared with the personal calendar.
const FIGURES = 'sessions patients patientBilling dashboard activity';
const INVOICES = `${FIGURES} patientPortal`;
const PRACTICE = `${INVOICES} calendarConflicts`;
const refreshedByWrite: Record<string, string> = {
  create_patient: PRACTICE,
  update_patient: PRACTICE,
  delete_patient: PRACTICE,
  send_patient_email: '',
  create_session: PRACTICE,
  update_session: PRACTICE,
  delete_session: PRACTICE,
  update_sessions_payment_status: FIGURES,
  bulk_update_sessions_tariff: FIGURES,
  bulk_update_sessions_modality: FIGURES,
  reset_session_billing: INVOICES,
  reset_sessions_billing: INVOICES,
  update_session_note: 'sessions patients concepts',
  create_tariff: 'tariffs',
  update_tariff: 'sessions activity tariffs',
  delete_tariff: 'sessions activity tariffs',
  apply_tariff_amount_to_sessions: `${FIGURES} tariffs`,
  generate_invoices: INVOICES,
  save_invoice_pdf: INVOICES,
  enqueue_send_invoice_email: INVOICES,
  send_invoice_email: INVOICES,
  cleanup_orphan_invoices: '',
  preview_invoice: '',
  activate_patient_portal: 'patients patientPortal',
  push_portal_appointments: 'patientPortal',
  upload_portal_invoice: INVOICES,
  upload_portal_invoices_bulk: INVOICES,
  doctolib_import_csv: `${PRACTICE} tariffs`,
  transaction_import_csv: `${PRACTICE} tariffs`,
  ignore_calendar_conflict: 'calendarConflicts',
  set_calendar_export_enabled: '',
  trigger_calendar_export_now: '',
  update_invoice_settings: 'invoiceSettings',
  set_invoice_numbering: 'invoiceSettings',
  set_payment_methods: 'paymentMethods',
  set_app_setting: 'agendaDisplay',
  set_app_locale: '',
  save_master_password: 'everything',
  unlock_database: 'everything',
  unlock_with_biometric: 'everything',
  unlock_with_recovery_code: 'everything',
  reset_database: 'everything',
  lock_database: '',
  change_master_password: 'recoveryStatus',
  generate_recovery_code: 'recoveryStatus',
  regenerate_recovery_code: 'recoveryStatus',
  reset_password_after_recovery: 'recoveryStatus',
  enable_biometric_unlock: 'biometricStatus',
  disable_biometric_unlock: 'biometricStatus',
  mark_onboarding_complete: 'onboardingStatus',
  set_backup_config: 'backupStatus backupConfig',
  create_local_backup: 'backupStatus backupConfig localBackups',
  delete_local_backup: 'localBackups',
  create_remote_backup: 'backupStatus backupConfig remoteBackups',
  restore_local_backup: 'everything',
  restore_remote_backup: 'everything',
  restore_from_cloud_onboarding: 'everything',
  login_with_password: 'practitionerProfile',
  complete_auth_with_callback_url: 'practitionerProfile',
  complete_auth_with_code: 'practitionerProfile',
  reset_device_identity: 'practitionerProfile',
  trigger_auth_flow: '',
  export_diagnostics_bundle: '',
  set_telemetry_consent: '',
  'plugin:updater|download_and_install': '',
};

const expectedAnswers = (text: string): KeptAnswer[] =>
  text === 'everything' ? ALL : ALL.filter((name) => text.split(' ').includes(name));

describe('the kept answers each command refreshes', () => {
  it('classifies every command the page sends, and only those', () => {
    const sent = commandsSentByThePage();
    // The scan reads calls through each entry point of the command client.
    for (const name of ['create_tariff', 'get_account_status', 'unlock_database', 'plugin:event|listen', 'plugin:dialog|open']) {
      expect(sent, name).toContain(name);
    }
    expect([...sent].filter((name) => !Object.hasOwn(commandEffects, name)).sort(), 'sent without an entry').toEqual([]);
    expect(Object.keys(commandEffects).filter((name) => !sent.has(name)).sort(), 'an entry nothing sends').toEqual([]);
  });

  it('lists every write of the table here, with what it refreshes', () => {
    const writes = Object.entries(commandEffects)
      .filter(([, effect]) => effect !== READ)
      .map(([name]) => name);
    expect(writes.sort()).toEqual(Object.keys(refreshedByWrite).sort());
  });

  it.each(Object.entries(refreshedByWrite))('%s refreshes: %s', async (command, answers) => {
    expect(await refreshedBy(command)).toEqual(expectedAnswers(answers));
  });

  it('no read marks anything stale', async () => {
    const reads = Object.entries(commandEffects).filter(([, effect]) => effect === READ);
    for (const [command] of reads) expect(await refreshedBy(command), command).toEqual([]);
  });

  it('a refused write, or one heard by a cache no longer in use, changes nothing kept', async () => {
    installFakeCore({
      create_tariff: () => {
        throw refusal({ ValidationError: 'a tariff with the same label and amount already exists' });
      },
      delete_tariff: () => null,
    });
    const client = keptCache();
    await expect(invokeRaw('create_tariff', { input: {} })).rejects.toBeDefined();
    expect(staleAnswers(client)).toEqual([]);
    client.unmount();
    await invokeRaw('delete_tariff', { id: 1 });
    expect(staleAnswers(client)).toEqual([]);
  });

  it('a batch of writes refreshes what they change once, when it ends', async () => {
    installFakeCore({ save_invoice_pdf: () => '/f.pdf', create_tariff: () => ({ id: 1 }) });
    const client = keptCache();
    const refreshes: string[] = [];
    client.getQueryCache().subscribe((event) => {
      if (event.type === 'updated' && event.action.type === 'invalidate' && keyIsUnder(event.query.queryKey, keptAnswers.sessions)) {
        refreshes.push(String(event.query.queryKey[1]));
      }
    });
    let staleWithin: KeptAnswer[] = [];
    await asOneBatch(async () => {
      await invokeRaw('save_invoice_pdf');
      await invokeRaw('save_invoice_pdf');
      await invokeRaw('create_tariff');
      staleWithin = staleAnswers(client);
    });
    expect(staleWithin).toEqual([]);
    expect(staleAnswers(client)).toEqual(expectedAnswers(`${INVOICES} tariffs`));
    // Each answer under "sessions" was marked stale once.
    expect(refreshes.sort()).toEqual(['agenda', 'detail', 'list', 'profile']);
    client.unmount();
  });

  it('puts every key of the key factory under one kept answer', () => {
    const keys: QueryKey[] = [];
    const walk = (node: unknown) => {
      if (typeof node === 'function') keys.push((node as (...args: unknown[]) => QueryKey)('1', '2', '3', 4, null, null));
      else if (Array.isArray(node)) keys.push(node);
      else if (node && typeof node === 'object') Object.values(node).forEach(walk);
    };
    walk(queryKeys);
    const homeless = keys.filter((key) => !Object.values(keptAnswers).some((prefix) => keyIsUnder(key, prefix)));
    expect(homeless).toEqual([]);
  });
});
