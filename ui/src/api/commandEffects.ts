// What each command the page sends changes among the answers the page keeps
// (the query cache). One table for the whole page: the query cache reads it
// after every command the core accepted (queryClient.ts), so that no screen,
// store or helper has to remember which answers its writes make stale, and a
// write made outside any screen (the onboarding wizard's tariff) is heard
// like the others.
import type { QueryKey } from '@tanstack/react-query';
import type { CommandName } from './client';
import { queryKeys } from './queryKeys';

// The kept answers, each a key prefix: marking one stale marks every answer
// whose key begins with it.
export const keptAnswers = {
  sessions: queryKeys.sessions.all,
  patients: queryKeys.patients.all,
  patientBilling: queryKeys.patientBilling.all,
  dashboard: queryKeys.dashboard.all,
  activity: queryKeys.activity.all,
  tariffs: queryKeys.tariffs.all,
  patientPortal: queryKeys.patientPortal.all,
  concepts: queryKeys.concepts.all,
  calendarConflicts: queryKeys.calendarConflicts.all,
  // Written by the calendar synchronisation alone (its event refreshes them).
  externalCalendarEvents: ['external-calendar-events'],
  practitionerProfile: queryKeys.settings.profile(),
  invoiceSettings: queryKeys.settings.invoice(),
  agendaDisplay: queryKeys.settings.agendaDisplay,
  paymentMethods: queryKeys.settings.paymentMethods,
  recoveryStatus: queryKeys.security.recoveryStatus,
  biometricStatus: queryKeys.security.biometricStatus,
  backupStatus: queryKeys.backup.status,
  backupConfig: queryKeys.backup.config,
  localBackups: queryKeys.backup.localBackups,
  remoteBackups: queryKeys.backup.remoteSnapshots,
  recoverableBackups: queryKeys.backup.recoverable,
  onboardingStatus: queryKeys.onboarding.status,
} as const satisfies Record<string, QueryKey>;

export type KeptAnswer = keyof typeof keptAnswers;

// A command that changes nothing (`READ`), one that may change any answer
// (`EVERYTHING`: the database itself was opened, replaced or emptied), or the
// list of kept answers a success of it can change (empty for a write whose
// effect the page does not keep, such as a file written or a message sent).
export const READ = 'read';
export const EVERYTHING = 'everything';
export type CommandEffect = typeof READ | typeof EVERYTHING | readonly KeptAnswer[];

// The sessions' rows and every figure drawn from them: the patients' counts,
// timelines and remaining insurance sessions, billing summaries, the
// dashboard and the statistics.
const SESSION_FIGURES = ['sessions', 'patients', 'patientBilling', 'dashboard', 'activity'] as const;
// The same, and the invoices that can be deposited on the patient portal.
const INVOICES = [...SESSION_FIGURES, 'patientPortal'] as const;
// The same, and the sessions' slots compared with the personal calendar
// (which also name the patient).
const PRACTICE = [...INVOICES, 'calendarConflicts'] as const;
const NOTHING_KEPT = [] as const;

export const commandEffects = {
  // Patients
  get_all_patients: READ,
  search_patients: READ,
  get_patient: READ,
  get_patient_session_timeline: READ,
  get_patient_billing_summary: READ,
  get_patients_with_remaining_mutuelle: READ,
  list_patient_merge_events: READ,
  create_patient: PRACTICE,
  update_patient: PRACTICE,
  delete_patient: PRACTICE,
  send_patient_email: NOTHING_KEPT,

  // Sessions
  list_sessions: READ,
  get_session: READ,
  get_session_profile: READ,
  get_session_update_timeline: READ,
  create_session: PRACTICE,
  update_session: PRACTICE,
  delete_session: PRACTICE,
  update_sessions_payment_status: SESSION_FIGURES,
  bulk_update_sessions_tariff: SESSION_FIGURES,
  bulk_update_sessions_modality: SESSION_FIGURES,
  reset_session_billing: INVOICES,
  reset_sessions_billing: INVOICES,
  update_session_note: ['patients', 'sessions', 'concepts'],

  // Tariffs: the sessions and the statistics show a tariff's label.
  list_tariffs: READ,
  list_tariff_price_history: READ,
  count_unpaid_unbilled_sessions: READ,
  create_tariff: ['tariffs'],
  update_tariff: ['tariffs', 'sessions', 'activity'],
  delete_tariff: ['tariffs', 'sessions', 'activity'],
  apply_tariff_amount_to_sessions: ['tariffs', ...SESSION_FIGURES],

  // Invoices and their e-mails
  prepare_invoice_data: READ,
  prepare_preview_invoice_data: READ,
  read_windows_font: READ,
  read_bundled_invoice_font: READ,
  open_invoice_file: READ,
  open_file_path: READ,
  pick_output_folder: READ,
  analyze_email_send_plan: READ,
  preview_email_send_for_patient: READ,
  get_session_email_timeline: READ,
  get_email_send_jobs: READ,
  get_email_send_summary: READ,
  get_email_send_job_status: READ,
  generate_invoices: INVOICES,
  save_invoice_pdf: INVOICES,
  enqueue_send_invoice_email: INVOICES,
  send_invoice_email: INVOICES,
  // Removes files no session refers to.
  cleanup_orphan_invoices: NOTHING_KEPT,
  // A sample invoice, written where previews go.
  preview_invoice: NOTHING_KEPT,

  // Patient portal
  patient_has_portal_space: READ,
  list_undeposited_portal_sessions: READ,
  preview_portal_deposit: READ,
  activate_patient_portal: ['patientPortal', 'patients'],
  push_portal_appointments: ['patientPortal'],
  upload_portal_invoice: INVOICES,
  upload_portal_invoices_bulk: INVOICES,

  // Imports: patients, sessions and the tariffs of amounts no tariff had.
  doctolib_scan_csv: READ,
  transaction_scan_csv: READ,
  doctolib_import_csv: [...PRACTICE, 'tariffs'],
  transaction_import_csv: [...PRACTICE, 'tariffs'],

  // Calendar
  list_external_calendar_events: READ,
  check_calendar_conflicts_for_slot: READ,
  list_calendar_conflicts: READ,
  ignore_calendar_conflict: ['calendarConflicts'],
  get_calendar_export_status: READ,
  set_calendar_export_enabled: NOTHING_KEPT,
  trigger_calendar_export_now: NOTHING_KEPT,

  // Settings
  get_practitioner_profile: READ,
  get_invoice_settings: READ,
  get_smtp_password_state: READ,
  get_payment_methods: READ,
  get_invoice_numbering: READ,
  detect_invoice_number_duplicates: READ,
  get_app_setting: READ,
  test_smtp_connection: READ,
  update_invoice_settings: ['invoiceSettings'],
  // The numbering carries the invoice prefix of the invoice settings.
  set_invoice_numbering: ['invoiceSettings'],
  set_payment_methods: ['paymentMethods'],
  // The only setting of this kind the page keeps is the agenda's display.
  set_app_setting: ['agendaDisplay'],
  set_app_locale: NOTHING_KEPT,

  // Statistics and dashboard
  get_dashboard_stats: READ,
  get_recent_patients: READ,
  get_no_show_stats: READ,
  get_latest_activity_date: READ,
  get_session_modality_stats: READ,
  get_session_status_stats: READ,
  get_financial_summary: READ,
  get_revenue_buckets: READ,
  get_revenue_by_tariff: READ,
  get_patient_engagement: READ,
  get_therapy_duration_stats: READ,
  get_patient_flow: READ,

  // Concepts
  list_patient_concepts: READ,
  get_concept_mentions: READ,

  // Search
  search_global: READ,

  // The database and its passwords. Once opened, the database may not be
  // the one the kept answers were read from.
  check_database_state: READ,
  save_master_password: EVERYTHING,
  unlock_database: EVERYTHING,
  unlock_with_biometric: EVERYTHING,
  unlock_with_recovery_code: EVERYTHING,
  reset_database: EVERYTHING,
  // The kept answers stay behind the start gate while locked.
  lock_database: NOTHING_KEPT,
  change_master_password: ['recoveryStatus'],
  get_recovery_status: READ,
  generate_recovery_code: ['recoveryStatus'],
  regenerate_recovery_code: ['recoveryStatus'],
  reset_password_after_recovery: ['recoveryStatus'],
  biometric_availability: READ,
  enable_biometric_unlock: ['biometricStatus'],
  disable_biometric_unlock: ['biometricStatus'],

  // Onboarding
  get_onboarding_status: READ,
  mark_onboarding_complete: ['onboardingStatus'],

  // Backups
  get_backup_status: READ,
  get_backup_config: READ,
  list_local_backups: READ,
  list_remote_backups: READ,
  list_recoverable_backups: READ,
  reveal_backup: READ,
  set_backup_config: ['backupConfig', 'backupStatus'],
  create_local_backup: ['localBackups', 'backupStatus', 'backupConfig'],
  delete_local_backup: ['localBackups'],
  create_remote_backup: ['remoteBackups', 'backupStatus', 'backupConfig'],
  restore_local_backup: EVERYTHING,
  restore_remote_backup: EVERYTHING,
  restore_from_cloud_onboarding: EVERYTHING,

  // Account: signing in stores the practitioner's profile.
  get_account_status: READ,
  login_with_password: ['practitionerProfile'],
  complete_auth_with_callback_url: ['practitionerProfile'],
  complete_auth_with_code: ['practitionerProfile'],
  reset_device_identity: ['practitionerProfile'],
  trigger_auth_flow: NOTHING_KEPT,
  open_registration_window: READ,
  open_forgot_password_window: READ,

  // Support, telemetry and updates
  open_support_page: READ,
  export_diagnostics_bundle: NOTHING_KEPT,
  set_telemetry_consent: NOTHING_KEPT,
  auto_update_enabled: READ,
  'plugin:updater|check': READ,
  // The program ends once the update is installed.
  'plugin:updater|download_and_install': NOTHING_KEPT,

  // The shell's own facilities
  'plugin:app|version': READ,
  'plugin:opener|open_url': READ,
  'plugin:dialog|open': READ,
  'plugin:path|resolve_directory': READ,
  'plugin:path|join': READ,
  'plugin:event|listen': READ,
  'plugin:event|unlisten': READ,
} as const satisfies { readonly [K in CommandName]?: CommandEffect };

// What a success of `command` can change. A command missing from the table
// (which a test forbids) is taken to change anything.
export function effectOf(command: string): CommandEffect {
  return Object.hasOwn(commandEffects, command) ? commandEffects[command as keyof typeof commandEffects] : EVERYTHING;
}

// Whether the key `key` lies under the kept answer `prefix`.
export function keyIsUnder(key: QueryKey, prefix: QueryKey): boolean {
  return prefix.length <= key.length && prefix.every((part, index) => Object.is(part, key[index]));
}
