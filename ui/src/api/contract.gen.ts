// Generated from the core's command table by `tolvarin-contract`: do not edit.
// Regenerate with: build/shell/tolvarin-contract > ui/src/api/contract.gen.ts
/* eslint-disable */

export interface CandidateSession {
  session_id: number;
  patient_display_name: string;
  date_start: string;
  status: string;
  payment_status: string;
}

export interface DoctolibImportErrorRow {
  row_num: number;
  reason: string;
  patient_name: string | null;
  date: string | null;
}

export interface DoctolibImportInput {
  csv_content: string;
  honored_tariff_id: number;
  no_show_tariff_id: number;
  cancelled_tariff_id: number;
  mark_honored_as_paid: boolean;
  upcoming_status_action: string;
  resolutions: DoctolibPatientResolution[];
}

export interface DoctolibImportResult {
  total_rows: number;
  inserted_rows: number;
  skipped_rows: number;
  error_rows: number;
  patients_created: number;
  errors: DoctolibImportErrorRow[];
}

export interface DoctolibPatientConflict {
  csv_patient_id: string;
  csv_first_name: string;
  csv_last_name: string;
  csv_birth_date: string | null;
  csv_email: string | null;
  csv_phone: string | null;
  existing_patient_id: number;
  existing_first_name: string;
  existing_last_name: string;
  existing_birth_date: string | null;
  existing_email: string | null;
  existing_phone: string | null;
  has_data_conflict: boolean;
  auto_merge: boolean;
  matched_by_doctolib_id: boolean;
}

export interface DoctolibPatientResolution {
  csv_patient_id: string;
  action: string;
  data_source?: string | null;
  existing_patient_id?: number | null;
  merge_kind?: string | null;
}

export interface DoctolibScanInput {
  csv_content: string;
}

export interface DoctolibScanResult {
  total_rows: number;
  agendas: string[];
  upcoming_rows: number;
  conflicts: DoctolibPatientConflict[];
}

export interface InvoiceNumberDuplicate {
  invoice_number: string;
  count: number;
}

export interface InvoiceNumberingSettings {
  format: string;
  custom_template: string | null;
  padding: number;
  current_period: string;
  current_next_number: number;
}

export interface InvoiceNumberingSettingsInput {
  format: string;
  custom_template?: string | null;
  padding: number;
  current_period: string;
  current_next_number: number;
}

export interface InvoiceSettings {
  invoice_prefix: string;
  document_type: string;
  paid_label: string;
  vat_statement: string;
  logo_path: string | null;
  signature_path: string | null;
  civility: string;
  display_name: string;
  professional_title: string;
  structure_name: string;
  smtp_provider: string;
  smtp_host: string;
  smtp_port: number;
  smtp_security: string;
  smtp_username: string;
  smtp_password: string;
  smtp_from_email: string;
  email_subject_template_single: string;
  email_subject_template_multiple: string;
  email_body_template_single: string;
  email_body_template_multiple: string;
  open_invoice_after_generate: boolean;
  output_dir: string | null;
  use_libreoffice: boolean;
}

export interface InvoiceSettingsInput {
  invoice_prefix: string;
  document_type: string;
  paid_label: string;
  vat_statement: string;
  logo_path?: string | null;
  signature_path?: string | null;
  civility: string;
  display_name: string;
  professional_title: string;
  structure_name: string;
  smtp_provider: string;
  smtp_host: string;
  smtp_port: number;
  smtp_security: string;
  smtp_username: string;
  smtp_password: string;
  smtp_from_email: string;
  email_subject_template_single: string;
  email_subject_template_multiple: string;
  email_body_template_single: string;
  email_body_template_multiple: string;
  open_invoice_after_generate: boolean;
  output_dir?: string | null;
  use_libreoffice: boolean;
}

export interface PatientMergeEvent {
  id: number;
  existing_patient_id: number;
  external_source: string;
  external_patient_id: string;
  merge_kind: string;
  data_source: string | null;
  had_data_conflict: boolean;
  request_id: string | null;
  merged_at: string;
}

export interface TransactionImportErrorRow {
  row_num: number;
  reason: string;
  patient_name: string | null;
  date: string | null;
  amount: number | null;
}

export interface TransactionImportInput {
  csv_content: string;
  resolutions: TransactionResolutionInput[];
}

export interface TransactionImportResult {
  processed_rows: number;
  updated_sessions: number;
  unmatched_rows: number;
  ambiguous_rows: number;
  error_rows: number;
  created_tariffs: number;
  errors: TransactionImportErrorRow[];
}

export interface TransactionResolutionInput {
  row_num: number;
  session_id: number;
}

export interface TransactionRowMatch {
  row_num: number;
  date: string;
  patient_name: string;
  amount: number;
  match_status: string;
  reason: string | null;
  candidate_sessions: CandidateSession[];
  matched_session_id: number | null;
  tariff_id: number | null;
  tariff_label: string | null;
  tariff_will_create: boolean;
}

export interface TransactionScanInput {
  csv_content: string;
}

export interface TransactionScanResult {
  total_rows: number;
  payment_rows: number;
  skipped_type_rows: number;
  invalid_rows: number;
  unique_matches: number;
  ambiguous_matches: number;
  unmatched_rows: number;
  rows: TransactionRowMatch[];
}

export interface Commands {
  apply_tariff_amount_to_sessions: { args: { tariffId: number; amount: number }; result: number };
  auto_update_enabled: { args: Record<string, unknown>; result: unknown };
  biometric_availability: { args: Record<string, unknown>; result: unknown };
  bulk_update_sessions_modality: { args: { sessionIds: number[]; modality: string }; result: unknown };
  bulk_update_sessions_tariff: { args: { sessionIds: number[]; tariffId?: number | null }; result: unknown };
  change_master_password: { args: { currentPassword: string; newPassword: string }; result: null };
  check_database_state: { args: Record<string, unknown>; result: string };
  count_unpaid_unbilled_sessions: { args: { tariffId: number }; result: number };
  create_diagnostics_bundle: { args: Record<string, unknown>; result: unknown };
  create_patient: { args: { input: unknown }; result: unknown };
  create_session: { args: { input: unknown }; result: unknown };
  create_tariff: { args: { input: unknown }; result: unknown };
  delete_patient: { args: { id: number }; result: null };
  delete_session: { args: { id: number }; result: null };
  delete_tariff: { args: { id: number }; result: null };
  detect_invoice_number_duplicates: { args: Record<string, unknown>; result: InvoiceNumberDuplicate[] };
  disable_biometric_unlock: { args: Record<string, unknown>; result: null };
  doctolib_import_csv: { args: { input: DoctolibImportInput }; result: DoctolibImportResult };
  doctolib_scan_csv: { args: { input: DoctolibScanInput }; result: DoctolibScanResult };
  enable_biometric_unlock: { args: { currentPassword: string }; result: null };
  export_diagnostics_bundle: { args: Record<string, unknown>; result: unknown };
  generate_recovery_code: { args: { currentPassword: string }; result: string };
  get_ai_mode: { args: Record<string, unknown>; result: unknown };
  get_all_patients: { args: Record<string, unknown>; result: unknown };
  get_app_setting: { args: { key: string }; result: string | null };
  get_invoice_numbering: { args: Record<string, unknown>; result: InvoiceNumberingSettings };
  get_invoice_settings: { args: Record<string, unknown>; result: InvoiceSettings };
  get_onboarding_status: { args: Record<string, unknown>; result: boolean };
  get_patient: { args: { id: number }; result: unknown };
  get_patient_session_timeline: { args: { patientId: number }; result: unknown };
  get_patients_with_remaining_mutuelle: { args: Record<string, unknown>; result: unknown };
  get_payment_methods: { args: Record<string, unknown>; result: string[] };
  get_recent_patients: { args: { limit?: number | null }; result: unknown };
  get_recovery_status: { args: Record<string, unknown>; result: unknown };
  get_session: { args: { id: number }; result: unknown };
  get_session_email_timeline: { args: { sessionId: number }; result: unknown };
  get_session_profile: { args: { id: number }; result: unknown };
  get_session_update_timeline: { args: { sessionId: number }; result: unknown };
  get_smtp_password_state: { args: Record<string, unknown>; result: 'none' | 'sealed' | 'clear' | 'locked' | 'unreadable' };
  list_patient_merge_events: { args: { patientId: number }; result: PatientMergeEvent[] };
  list_sessions: { args: { query: unknown }; result: unknown };
  list_tariff_price_history: { args: { tariffId: number }; result: unknown };
  list_tariffs: { args: Record<string, unknown>; result: unknown };
  lock_database: { args: Record<string, unknown>; result: null };
  mark_onboarding_complete: { args: Record<string, unknown>; result: null };
  open_support_email: { args: Record<string, unknown>; result: unknown };
  open_support_page: { args: { locale: string }; result: null };
  pick_output_folder: { args: Record<string, unknown>; result: string };
  'plugin:app|version': { args: Record<string, unknown>; result: unknown };
  'plugin:dialog|open': { args: { options?: unknown }; result: unknown };
  'plugin:event|listen': { args: Record<string, unknown>; result: unknown };
  'plugin:event|unlisten': { args: Record<string, unknown>; result: unknown };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  'plugin:path|join': { args: Record<string, unknown>; result: unknown };
  'plugin:path|resolve_directory': { args: Record<string, unknown>; result: unknown };
  regenerate_recovery_code: { args: { currentPassword: string }; result: string };
  reset_database: { args: Record<string, unknown>; result: null };
  reset_onboarding: { args: Record<string, unknown>; result: null };
  reset_password_after_recovery: { args: { newPassword: string }; result: null };
  reset_session_billing: { args: { sessionId: number }; result: null };
  reset_sessions_billing: { args: { sessionIds: number[] }; result: unknown };
  save_master_password: { args: { password: string }; result: null };
  set_app_locale: { args: { locale: string }; result: null };
  set_app_setting: { args: { key: string; value: string }; result: null };
  set_invoice_numbering: { args: { settings: InvoiceNumberingSettingsInput }; result: InvoiceNumberingSettings };
  set_payment_methods: { args: { methods: string[] }; result: string[] };
  set_telemetry_consent: { args: { granted: boolean }; result: null };
  transaction_import_csv: { args: { input: TransactionImportInput }; result: TransactionImportResult };
  transaction_scan_csv: { args: { input: TransactionScanInput }; result: TransactionScanResult };
  unlock_database: { args: { password: string }; result: null };
  unlock_with_biometric: { args: Record<string, unknown>; result: null };
  unlock_with_recovery_code: { args: { recoveryCode: string }; result: null };
  update_invoice_settings: { args: { settings: InvoiceSettingsInput }; result: InvoiceSettings };
  update_patient: { args: { input: unknown }; result: unknown };
  update_session: { args: { input: unknown }; result: unknown };
  update_session_note: { args: { input: unknown }; result: null };
  update_sessions_payment_status: { args: { sessionIds: number[]; paymentStatus: string }; result: null };
  update_tariff: { args: { input: unknown }; result: unknown };
}

export type CommandName = keyof Commands;
