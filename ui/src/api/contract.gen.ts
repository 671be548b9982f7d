// Generated from the core's command table by `tolvarin-contract`: do not edit.
// Regenerate with: build/shell/tolvarin-contract > ui/src/api/contract.gen.ts
/* eslint-disable */

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface AccountStatus {
  signed_in: boolean;
}

export interface BackupConfig {
  include: IncludeFlags;
  last_backup_at: number | null;
  last_backup_type: string | null;
  next_backup_at: number | null;
  schedule: ScheduleFlags;
}

export interface BackupStatus {
  state: 'idle' | 'running' | 'error';
  progress: number | null;
  last_backup_at: number | null;
  last_backup_type: string | null;
  last_error: string | null;
  next_backup_at: number | null;
  include: IncludeConfig;
  auto_enabled: boolean;
}

export interface BiometricStatus {
  availability: 'unsupported' | 'not_enrolled' | 'ready';
  is_enabled: boolean;
}

export interface BulkDepositSummary {
  deposited: number;
  skipped: number;
  failed: number;
}

export interface BulkUpdateResult {
  updated: number;
  skipped: number;
}

export interface CabinetInfo {
  id: string | null;
  label: string | null;
  address_line1: string | null;
  address_line2: string | null;
  postcode: string | null;
  city: string | null;
  country: string | null;
}

export interface CalendarConflictRow {
  session_id: number;
  session_date_start: string;
  session_duration_min: number;
  patient_display_name: string;
  external_event_id: string;
  external_event_summary: string;
  external_event_dtstart: string;
  external_event_dtend: string;
  external_event_agenda_name: string | null;
  ignored: boolean;
}

export interface CalendarExportStatus {
  enabled: boolean;
  ical_url: string | null;
}

export interface CalendarSyncStatus {
  last_synced_at: string | null;
  event_count: number;
  worker_running: boolean;
}

export interface CandidateSession {
  session_id: number;
  patient_display_name: string;
  date_start: string;
  status: string;
  payment_status: string;
}

export interface CategoryCount {
  modality: string;
  count: number;
  percentage: number;
}

export interface Concept {
  id: string;
  type: string;
  patient_id: string | null;
  label: string;
  normalized: string;
  created_at: string;
}

export interface ConceptMention {
  id: string;
  note_id: string;
  chunk_id: string | null;
  concept_id: string;
  from_pos: number | null;
  to_pos: number | null;
  source: string;
  confidence: number | null;
  created_at: string;
}

export interface ConceptWithMentions {
  patient_id?: string | null;
  label: string;
  concept_type: string;
  mentions: MentionInput[];
}

export interface CreatePatientInput {
  first_name: string;
  last_name: string;
  civility?: string | null;
  preferred_first_name?: string | null;
  default_tariff_id?: number | null;
  mutuelle_sessions: number;
  email?: string | null;
  phone?: string | null;
  sex?: string | null;
  birth_date?: string | null;
  address_number?: string | null;
  address_type?: string | null;
  address_street?: string | null;
  address_postal_code?: string | null;
  address_city?: string | null;
  address_complement?: string | null;
  notes?: string | null;
  expected_currency?: string | null;
}

export interface CreateSessionInput {
  patient_id: number;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  tariff_id?: number | null;
  payment_method?: string | null;
}

export interface CreateTariffInput {
  label: string;
  invoice_label?: string | null;
  amount: number;
  amount_minor: number;
  currency: string;
  is_active: boolean;
  is_cancellation: boolean;
  is_default: boolean;
}

export interface DashboardStats {
  total_patients: number;
  sessions_this_week: number;
  unpaid_sessions: number;
  indexing_ready: boolean;
  embeddings_ready: boolean;
}

export interface DiagnosticsBundle {
  schema_version: number;
  diagnostics_path: string;
  logs: string[];
  bundle_dir: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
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

export interface EmailDeliveryEvent {
  id: number;
  session_id: number;
  job_id: string | null;
  delivery_status: string;
  recipient: string | null;
  error_message: string | null;
  sent_at: string;
  delivery_group_size: number;
}

export interface EmailDeliveryRecord {
  session_ids: number[];
  status: string;
  recipient: string | null;
  error: string | null;
  sent_at: string;
}

export interface EmailSendJob {
  job_id: string;
  status: string;
  sent: number;
  total: number;
  error: string | null;
  recipient: string | null;
  deliveries: EmailDeliveryRecord[];
  warnings: string[];
}

export interface EmailSendPlan {
  patients: EmailSendPlanPatient[];
  selected_total: number;
  prior_missing_invoice_total: number;
  prior_unsent_invoice_total: number;
}

export interface EmailSendPlanPatient {
  patient_id: number;
  patient_name: string;
  selected_session_ids: number[];
  prior_missing_invoice_ids: number[];
  prior_unsent_invoice_ids: number[];
}

export interface EmailSendPreview {
  patient_id: number;
  patient_name: string;
  recipient: string;
  invoice_count: number;
  email_count: number;
  subject: string;
  body: string;
  session_ids: number[];
}

export interface EmailSendSummary {
  total: number;
  running: number;
  completed: number;
  failed: number;
}

export interface ExternalCalendarEvent {
  id: string;
  agenda_id: string;
  uid: string;
  summary: string;
  dtstart: string;
  dtend: string;
  all_day: boolean;
  status: string;
  agenda_name: string | null;
  agenda_color: string | null;
}

export interface FinancialSummary {
  currency: string;
  total_revenue: number;
  session_count: number;
  average_revenue_per_session: number;
  unpaid_session_count: number;
  lost_revenue_cancelled: number;
  lost_revenue_no_show_unpaid: number;
  comparison_total_revenue: number | null;
  comparison_session_count: number | null;
  comparison_average_revenue: number | null;
}

export interface GlobalSearchResponse {
  patients: PatientSearchHit[];
  notes: NoteSearchHit[];
}

export interface IncludeConfig {
  db: boolean;
  invoices: boolean;
  attachments: boolean;
}

export interface IncludeFlags {
  attachments: boolean;
  db: boolean;
  invoices: boolean;
}

export interface InvoiceGenerationResult {
  generated_count: number;
  output_files: string[];
  output_dir: string;
  warnings: string[];
  missing_fields: string[];
  invoice_numbers: string[];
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

export interface InvoiceRenderItem {
  session_id: number;
  invoice_number: string;
  output_dir: string;
  base_filename: string;
  type_document: string;
  invoiced_date: string;
  paid_invoice_label: string;
  vat_statement: string;
  displayed_name: string;
  professional_title: string;
  cabinet_name: string;
  address_line1: string;
  address_line2: string;
  postcode: string;
  city: string;
  email_pro: string;
  phone: string;
  siret: string;
  rpps: string;
  motif: string;
  session_date: string;
  price_ht: string;
  patient_firstname: string;
  patient_lastname: string;
  patient_email: string;
  logo_base64: string | null;
  signature_base64: string | null;
  currency: string;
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

export interface LocalBackup {
  id: string;
  kind: string;
  created_at: number;
  size_bytes: number;
  sha256: string;
  location: string;
  reason: string;
  app_version: string;
  db_schema_version: number;
  present: boolean;
}

export interface MentionInput {
  note_id: string;
  chunk_id?: string | null;
  from_pos?: number | null;
  to_pos?: number | null;
  source: string;
  confidence?: number | null;
}

export interface MentionWithContext {
  mention_id: string;
  note_id: string;
  chunk_id: string | null;
  from_pos: number | null;
  to_pos: number | null;
  source: string;
  confidence: number | null;
  session_date: number | null;
  note_snippet: string | null;
}

export interface NoShowRate {
  label: string;
  rate: number;
  no_show_count: number;
  total_count: number;
}

export interface NoShowStats {
  current: NoShowRate;
  previous_month: NoShowRate;
  previous_year: NoShowRate;
  regional_average: number | null;
}

export interface NoteSearchHit {
  note_id: number;
  patient_id: number;
  patient_first_name: string;
  patient_last_name: string;
  session_date: string;
  chunk_id: number | null;
  chunk_index: number | null;
  snippet: string;
  score: number;
  match_source: string | null;
}

export interface OpenDialogOptions {
  title?: string | null;
  defaultPath?: string | null;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface Patient {
  id: number;
  practitioner_id: number | null;
  first_name: string;
  last_name: string;
  civility: string | null;
  preferred_first_name: string | null;
  default_tariff_id: number | null;
  mutuelle_sessions: number;
  email: string | null;
  phone: string | null;
  sex: string | null;
  birth_date: string | null;
  address_number: string | null;
  address_type: string | null;
  address_street: string | null;
  address_postal_code: string | null;
  address_city: string | null;
  address_complement: string | null;
  notes: string | null;
  tags: string | null;
  expected_currency: string | null;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
}

export interface PatientBillingCurrency {
  currency: string;
  revenue_total: number;
  revenue_ytd: number;
  unpaid_amount: number;
  unpaid_count: number;
}

export interface PatientBillingSummary {
  revenue_total: number;
  revenue_ytd: number;
  unpaid_amount: number;
  unpaid_count: number;
  mutuelle_total: number;
  mutuelle_used_ytd: number;
  mutuelle_remaining: number;
  sessions_to_bill: number;
  per_currency: PatientBillingCurrency[];
}

export interface PatientEngagement {
  total_patients: number;
  zero_session_patients: number;
  total_active_patients: number;
  single_session_patients: number;
  above_3_sessions: number;
  above_5_sessions: number;
  above_10_sessions: number;
  above_20_sessions: number;
}

export interface PatientFlow {
  new_patients: number;
  returning_patients: number;
}

export interface PatientListItem {
  id: number;
  first_name: string;
  last_name: string;
  preferred_first_name: string | null;
  default_tariff_id: number | null;
  email: string | null;
  phone: string | null;
  created_at: string;
  session_count: number;
  last_session_date: string | null;
  remaining_mutuelle: number;
  has_portal_space: boolean;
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

export interface PatientSearchHit {
  patient_id: number;
  first_name: string;
  last_name: string;
  snippet: string | null;
}

export interface PatientSessionTimelineEntry {
  session_id: number;
  date_start: string;
  session_type: string;
  status: string | null;
  note_snippet: string | null;
  note_full: string | null;
  modality: string;
  payment_status: string;
  duration_min: number;
}

export interface PatientWithRemainingMutuelle {
  id: number;
  first_name: string;
  last_name: string;
  preferred_first_name: string | null;
  email: string | null;
  mutuelle_sessions: number;
  invoiced_this_year: number;
  remaining_sessions: number;
}

export interface PortalActivationResult {
  portal_patient_id: string;
  portal_token_id: string;
}

export interface PortalDepositPatient {
  patient_id: number;
  patient_name: string;
  invoice_count: number;
  will_create_space: boolean;
}

export interface PortalDepositPlan {
  deposit_count: number;
  spaces_to_create: number;
  patients: PortalDepositPatient[];
}

export interface PractitionerProfile {
  practitioner_id: string;
  first_name: string;
  last_name: string;
  email: string;
  rpps: string | null;
  siren: string | null;
  phone: string | null;
  city: string | null;
  cabinet: CabinetInfo | null;
}

export interface RecentPatient {
  id: number;
  first_name: string;
  last_name: string;
  last_session_date: string | null;
}

export interface RecoveryStatus {
  has_recovery_code: boolean;
  generated_at: number | null;
}

export interface RemoteBackupCreated {
  snapshot_id: string;
}

export interface RemoteSnapshot {
  snapshot_id: string;
  size_bytes: number;
  sha256: string;
  created_at: string;
}

export interface RestoreOutcome {
  restored: boolean;
  leftovers?: string[];
}

export interface RevenueBucket {
  label: string;
  currency: string;
  revenue: number;
  session_count: number;
  unpaid_count: number;
  comparison_revenue: number | null;
}

export interface ScheduleFlags {
  auto_enabled: boolean;
  cloud_auto_enabled: boolean;
  interval_hours: number;
}

export interface SendInvoiceEmailResult {
  status: string;
  warnings: string[];
  message_id: string | null;
  sent_at: string | null;
  recipient: string | null;
}

export interface Session {
  id: number;
  patient_id: number;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  tariff_id: number | null;
  tariff_amount: number | null;
  tariff_amount_minor: number | null;
  currency: string;
  payment_method: string | null;
}

export interface SessionListItem {
  session_id: number;
  patient_id: number;
  patient_display_name: string;
  patient_first_name: string;
  patient_last_name: string;
  date_start: string;
  duration_min: number;
  motive: string;
  modality: string;
  status: string;
  payment_status: string;
  billing_status: string | null;
  email_status: string | null;
  email_sent_at: string | null;
  invoice_number: string | null;
  invoice_file_path: string | null;
  tariff_id: number | null;
  tariff_label: string | null;
  tariff_amount: number | null;
  tariff_amount_minor: number | null;
  billed_amount_minor: number | null;
  currency: string;
  payment_method: string | null;
}

export interface SessionListQuery {
  page?: number | null;
  page_size?: number | null;
  sort_by?: string | null;
  sort_order?: string | null;
  modality?: string | null;
  status?: string | null;
  payment_status?: string | null;
  billing_status?: string | null;
  email_status?: string | null;
  date_from?: string | null;
  date_to?: string | null;
  search?: string | null;
  has_mutuelle?: string | null;
  has_remaining_mutuelle_slots?: boolean | null;
  patient_id?: number | null;
}

export interface SessionListResponse {
  items: SessionListItem[];
  total: number;
  page: number;
  page_size: number;
}

export interface SessionProfile {
  id: number;
  patient_id: number;
  patient_display_name: string;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  billing_status: string | null;
  email_status: string | null;
  email_sent_at: string | null;
  email_recipient: string | null;
  invoice_number: string | null;
  invoice_file_path: string | null;
  tariff_id: number | null;
  tariff_label: string | null;
  tariff_amount: number | null;
  billed_amount: number | null;
  tariff_amount_minor: number | null;
  billed_amount_minor: number | null;
  currency: string;
  created_at: string;
  updated_at: string;
  payment_method: string | null;
}

export interface SessionUpdateEvent {
  id: number;
  session_id: number;
  updated_at: string;
}

export interface SidecarRequest {
  id: string;
  method: string;
  payload: JsonValue;
}

export interface SlotConflict {
  id: string;
  summary: string;
  dtstart: string;
  dtend: string;
  agenda_name: string | null;
}

export interface SmtpTestResult {
  status: string;
  detail: string | null;
}

export interface StatusGroupCount {
  group: string;
  count: number;
  percentage: number;
}

export interface TariffPriceHistoryEntry {
  id: number;
  tariff_id: number;
  amount: number;
  changed_at: string;
}

export interface TariffRevenue {
  tariff_id: number | null;
  tariff_label: string;
  currency: string;
  revenue: number;
  session_count: number;
  percentage: number;
}

export interface TariffRow {
  id: number;
  legacy_id: string;
  label: string;
  invoice_label: string | null;
  amount: number;
  amount_minor: number;
  currency: string;
  is_active: boolean;
  is_cancellation: boolean;
  is_default: boolean;
  is_used: boolean;
  created_at: string;
}

export interface TherapyDurationStats {
  sample_size: number;
  avg_days: number;
  min_days: number;
  max_days: number;
  median_days: number;
  avg_sessions: number;
  min_sessions: number;
  max_sessions: number;
  median_sessions: number;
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

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: JsonValue;
}

export interface UpdatePatientInput {
  id: number;
  first_name: string;
  last_name: string;
  civility?: string | null;
  preferred_first_name?: string | null;
  default_tariff_id?: number | null;
  mutuelle_sessions: number;
  email?: string | null;
  phone?: string | null;
  sex?: string | null;
  birth_date?: string | null;
  address_number?: string | null;
  address_type?: string | null;
  address_street?: string | null;
  address_postal_code?: string | null;
  address_city?: string | null;
  address_complement?: string | null;
  notes?: string | null;
  expected_currency?: string | null;
}

export interface UpdateSessionInput {
  id: number;
  patient_id: number;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  tariff_id?: number | null;
  payment_method?: string | null;
}

export interface UpdateSessionNoteInput {
  session_id: number;
  content_raw: string;
}

export interface UpdateTariffInput {
  id: number;
  label: string;
  invoice_label?: string | null;
  amount: number;
  amount_minor: number;
  currency: string;
  is_active: boolean;
  is_cancellation: boolean;
  is_default: boolean;
}

export interface UpsertConceptAndMentionsInput {
  note_id: string;
  concepts: ConceptWithMentions[];
}

export interface UpsertConceptInput {
  patient_id?: string | null;
  label: string;
  concept_type: string;
}

export interface Commands {
  activate_patient_portal: { args: { patientId: number }; result: PortalActivationResult };
  analyze_email_send_plan: { args: { sessionIds: number[] }; result: EmailSendPlan };
  apply_tariff_amount_to_sessions: { args: { tariffId: number; amount: number }; result: number };
  auto_update_enabled: { args: Record<string, never>; result: boolean };
  biometric_availability: { args: Record<string, never>; result: BiometricStatus };
  bulk_update_sessions_modality: { args: { sessionIds: number[]; modality: string }; result: BulkUpdateResult };
  bulk_update_sessions_tariff: { args: { sessionIds: number[]; tariffId?: number | null }; result: BulkUpdateResult };
  change_master_password: { args: { currentPassword: string; newPassword: string }; result: null };
  check_calendar_conflicts_for_slot: { args: { dateStart: string; durationMin: number }; result: SlotConflict[] };
  check_database_state: { args: Record<string, never>; result: 'first_run' | 'corrupted' | 'inconsistent' | 'ready' };
  cleanup_orphan_invoices: { args: Record<string, never>; result: number };
  complete_auth_with_callback_url: { args: { url: string }; result: null };
  complete_auth_with_code: { args: { code: string; incomingState?: string | null }; result: null };
  count_unpaid_unbilled_sessions: { args: { tariffId: number }; result: number };
  create_concept_mention: { args: { conceptId: string; mention: MentionInput }; result: ConceptMention };
  create_diagnostics_bundle: { args: Record<string, never>; result: DiagnosticsBundle };
  create_full_backup: { args: { destDir: string }; result: string };
  create_local_backup: { args: { destDir: string }; result: string };
  create_patient: { args: { input: CreatePatientInput }; result: Patient };
  create_remote_backup: { args: Record<string, never>; result: RemoteBackupCreated };
  create_session: { args: { input: CreateSessionInput }; result: Session };
  create_tariff: { args: { input: CreateTariffInput }; result: TariffRow };
  delete_concept_mention: { args: { mentionId: string }; result: null };
  delete_local_backup: { args: { id: string }; result: null };
  delete_patient: { args: { id: number }; result: null };
  delete_session: { args: { id: number }; result: null };
  delete_tariff: { args: { id: number }; result: null };
  detect_invoice_number_duplicates: { args: Record<string, never>; result: InvoiceNumberDuplicate[] };
  disable_biometric_unlock: { args: Record<string, never>; result: null };
  doctolib_import_csv: { args: { input: DoctolibImportInput }; result: DoctolibImportResult };
  doctolib_scan_csv: { args: { input: DoctolibScanInput }; result: DoctolibScanResult };
  enable_biometric_unlock: { args: { currentPassword: string }; result: null };
  enqueue_send_invoice_email: { args: { sessionIds: number[]; sendMode?: string | null; includePriorUnsent?: boolean | null; autoGenerateMissing?: boolean | null }; result: string };
  export_diagnostics_bundle: { args: Record<string, never>; result: DiagnosticsBundle };
  generate_invoices: { args: { sessionIds: number[]; mode?: 'preview' | 'final' | null }; result: InvoiceGenerationResult };
  generate_recovery_code: { args: { currentPassword: string }; result: string };
  get_account_status: { args: Record<string, never>; result: AccountStatus };
  get_ai_mode: { args: Record<string, never>; result: string };
  get_all_patients: { args: Record<string, never>; result: PatientListItem[] };
  get_app_setting: { args: { key: string }; result: string | null };
  get_backup_config: { args: Record<string, never>; result: BackupConfig };
  get_backup_status: { args: Record<string, never>; result: BackupStatus };
  get_calendar_export_status: { args: Record<string, never>; result: CalendarExportStatus };
  get_calendar_sync_status: { args: Record<string, never>; result: CalendarSyncStatus };
  get_concept_mentions: { args: { patientId: string; conceptId: string; limit?: number | null }; result: MentionWithContext[] };
  get_dashboard_stats: { args: Record<string, never>; result: DashboardStats };
  get_email_send_job_status: { args: { jobId: string }; result: EmailSendJob };
  get_email_send_jobs: { args: Record<string, never>; result: EmailSendJob[] };
  get_email_send_summary: { args: Record<string, never>; result: EmailSendSummary };
  get_financial_summary: { args: { dateFrom?: string | null; dateTo?: string | null; comparisonFrom?: string | null; comparisonTo?: string | null }; result: FinancialSummary[] };
  get_invoice_numbering: { args: Record<string, never>; result: InvoiceNumberingSettings };
  get_invoice_settings: { args: Record<string, never>; result: InvoiceSettings };
  get_latest_activity_date: { args: Record<string, never>; result: string | null };
  get_no_show_stats: { args: Record<string, never>; result: NoShowStats };
  get_onboarding_status: { args: Record<string, never>; result: boolean };
  get_patient: { args: { id: number }; result: Patient };
  get_patient_billing_summary: { args: { patientId: number }; result: PatientBillingSummary };
  get_patient_engagement: { args: { dateFrom?: string | null; dateTo?: string | null }; result: PatientEngagement };
  get_patient_flow: { args: { dateFrom?: string | null; dateTo?: string | null }; result: PatientFlow };
  get_patient_session_timeline: { args: { patientId: number }; result: PatientSessionTimelineEntry[] };
  get_patients_with_remaining_mutuelle: { args: Record<string, never>; result: PatientWithRemainingMutuelle[] };
  get_payment_methods: { args: Record<string, never>; result: string[] };
  get_practitioner_profile: { args: Record<string, never>; result: PractitionerProfile | null };
  get_recent_patients: { args: { limit?: number | null }; result: RecentPatient[] };
  get_recovery_status: { args: Record<string, never>; result: RecoveryStatus };
  get_revenue_buckets: { args: { dateFrom?: string | null; dateTo?: string | null; granularity: string; comparisonFrom?: string | null; comparisonTo?: string | null }; result: RevenueBucket[] };
  get_revenue_by_tariff: { args: { dateFrom?: string | null; dateTo?: string | null }; result: TariffRevenue[] };
  get_session: { args: { id: number }; result: Session };
  get_session_email_timeline: { args: { sessionId: number }; result: EmailDeliveryEvent[] };
  get_session_modality_stats: { args: { dateFrom: string; dateTo: string }; result: CategoryCount[] };
  get_session_profile: { args: { id: number }; result: SessionProfile };
  get_session_status_stats: { args: { dateFrom: string; dateTo: string }; result: StatusGroupCount[] };
  get_session_update_timeline: { args: { sessionId: number }; result: SessionUpdateEvent[] };
  get_smtp_password_state: { args: Record<string, never>; result: 'none' | 'sealed' | 'clear' | 'locked' | 'unreadable' };
  get_therapy_duration_stats: { args: { dateFrom?: string | null; dateTo?: string | null }; result: TherapyDurationStats };
  ignore_calendar_conflict: { args: { sessionId: number; externalEventId: string; ignored: boolean }; result: null };
  list_calendar_conflicts: { args: { ignored: boolean }; result: CalendarConflictRow[] };
  list_external_calendar_events: { args: { from: string; to: string }; result: ExternalCalendarEvent[] };
  list_local_backups: { args: Record<string, never>; result: LocalBackup[] };
  list_patient_concepts: { args: { patientId: string }; result: Concept[] };
  list_patient_merge_events: { args: { patientId: number }; result: PatientMergeEvent[] };
  list_recoverable_backups: { args: Record<string, never>; result: RemoteSnapshot[] };
  list_remote_backups: { args: Record<string, never>; result: RemoteSnapshot[] };
  list_sessions: { args: { query: SessionListQuery }; result: SessionListResponse };
  list_tariff_price_history: { args: { tariffId: number }; result: TariffPriceHistoryEntry[] };
  list_tariffs: { args: Record<string, never>; result: TariffRow[] };
  list_undeposited_portal_sessions: { args: { patientId: number }; result: number[] };
  lock_database: { args: Record<string, never>; result: null };
  login_with_password: { args: { email: string; password: string }; result: null };
  mark_onboarding_complete: { args: Record<string, never>; result: null };
  open_file_path: { args: { filePath: string }; result: null };
  open_forgot_password_window: { args: Record<string, never>; result: null };
  open_invoice_file: { args: { sessionId: number }; result: null };
  open_registration_window: { args: Record<string, never>; result: null };
  open_support_email: { args: Record<string, never>; result: DiagnosticsBundle };
  open_support_page: { args: { locale: string }; result: null };
  patient_has_portal_space: { args: { patientId: number }; result: boolean };
  pick_output_folder: { args: Record<string, never>; result: string };
  'plugin:app|version': { args: Record<string, never>; result: string };
  'plugin:dialog|open': { args: { options?: OpenDialogOptions | null }; result: string | string[] | null };
  'plugin:event|listen': { args: { event: string }; result: number };
  'plugin:event|unlisten': { args: { event: string }; result: null };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  'plugin:path|join': { args: { paths: string[] }; result: string };
  'plugin:path|resolve_directory': { args: { directory: string }; result: string };
  'plugin:updater|check': { args: Record<string, never>; result: UpdateHandle | null };
  'plugin:updater|download_and_install': { args: { rid: number; onEvent?: JsonValue | null }; result: null };
  prepare_invoice_data: { args: { sessionIds: number[]; mode?: 'preview' | 'final' | null }; result: InvoiceRenderItem[] };
  prepare_preview_invoice_data: { args: Record<string, never>; result: InvoiceRenderItem };
  preview_email_send_for_patient: { args: { patientId: number; sessionIds: number[]; includePriorUnsent?: boolean | null; autoGenerateMissing?: boolean | null; sendMode?: string | null }; result: EmailSendPreview };
  preview_invoice: { args: Record<string, never>; result: InvoiceGenerationResult };
  preview_portal_deposit: { args: { sessionIds: number[] }; result: PortalDepositPlan };
  push_portal_appointments: { args: { portalPatientId: string; patientId: number }; result: null };
  read_bundled_invoice_font: { args: { bold: boolean }; result: string };
  read_windows_font: { args: { name: string }; result: string };
  regenerate_portal_magic_link: { args: { portalPatientId: string }; result: null };
  regenerate_recovery_code: { args: { currentPassword: string }; result: string };
  reset_database: { args: Record<string, never>; result: null };
  reset_device_identity: { args: Record<string, never>; result: null };
  reset_onboarding: { args: Record<string, never>; result: null };
  reset_password_after_recovery: { args: { newPassword: string }; result: null };
  reset_session_billing: { args: { sessionId: number }; result: null };
  reset_sessions_billing: { args: { sessionIds: number[] }; result: BulkUpdateResult };
  restore_from_cloud_onboarding: { args: { snapshotId: string; password: string }; result: RestoreOutcome };
  restore_full_backup: { args: { artifactDir: string; password: string }; result: RestoreOutcome };
  restore_local_backup: { args: { filePath: string; password: string }; result: RestoreOutcome };
  restore_remote_backup: { args: { snapshotId: string; password: string }; result: RestoreOutcome };
  reveal_backup: { args: { id: string }; result: null };
  save_invoice_pdf: { args: { sessionId: number; pdfBytes: string; invoiceNumber: string; outputDir: string; baseFilename: string; mode?: 'preview' | 'final' | null }; result: string };
  save_master_password: { args: { password: string }; result: null };
  search_global: { args: { query: string }; result: GlobalSearchResponse };
  search_patients: { args: { query: string }; result: PatientListItem[] };
  send_invoice_email: { args: { sessionId: number; to?: string | null; subject?: string | null; body?: string | null }; result: SendInvoiceEmailResult };
  send_patient_email: { args: { patientId: number; subject: string; body: string }; result: null };
  set_app_locale: { args: { locale: string }; result: null };
  set_app_setting: { args: { key: string; value: string }; result: null };
  set_backup_config: { args: { autoEnabled: boolean; intervalHours: number; cloudAutoEnabled: boolean }; result: null };
  set_calendar_export_enabled: { args: { enabled: boolean }; result: CalendarExportStatus };
  set_invoice_numbering: { args: { settings: InvoiceNumberingSettingsInput }; result: InvoiceNumberingSettings };
  set_payment_methods: { args: { methods: string[] }; result: string[] };
  set_telemetry_consent: { args: { granted: boolean }; result: null };
  sidecar_ping: { args: { name: string; timeoutMs: number }; result: JsonValue };
  sidecar_request: { args: { name: string; request: SidecarRequest; timeoutMs: number }; result: JsonValue };
  sidecar_request_streaming: { args: { name: string; request: SidecarRequest; timeoutMs: number }; result: JsonValue };
  sidecar_start: { args: { name: string }; result: null };
  sidecar_status: { args: { name: string }; result: 'Running' | 'Stopped' };
  sidecar_stop: { args: { name: string }; result: null };
  test_smtp_connection: { args: Record<string, never>; result: SmtpTestResult };
  transaction_import_csv: { args: { input: TransactionImportInput }; result: TransactionImportResult };
  transaction_scan_csv: { args: { input: TransactionScanInput }; result: TransactionScanResult };
  trigger_auth_flow: { args: Record<string, never>; result: string };
  trigger_backup: { args: Record<string, never>; result: null };
  trigger_calendar_export_now: { args: Record<string, never>; result: null };
  trigger_calendar_sync: { args: Record<string, never>; result: null };
  unlock_database: { args: { password: string }; result: null };
  unlock_with_biometric: { args: Record<string, never>; result: null };
  unlock_with_recovery_code: { args: { recoveryCode: string }; result: null };
  update_invoice_settings: { args: { settings: InvoiceSettingsInput }; result: InvoiceSettings };
  update_patient: { args: { input: UpdatePatientInput }; result: Patient };
  update_session: { args: { input: UpdateSessionInput }; result: Session };
  update_session_note: { args: { input: UpdateSessionNoteInput }; result: null };
  update_sessions_payment_status: { args: { sessionIds: number[]; paymentStatus: string }; result: null };
  update_tariff: { args: { input: UpdateTariffInput }; result: TariffRow };
  upload_portal_invoice: { args: { patientId: number; pdfPath: string; invoiceRef: string; amountMinor: number; currency: string; sessionDate: string }; result: null };
  upload_portal_invoices_bulk: { args: { sessionIds: number[] }; result: BulkDepositSummary };
  upsert_concept: { args: { input: UpsertConceptInput }; result: Concept };
  upsert_concept_and_mentions: { args: { input: UpsertConceptAndMentionsInput }; result: Concept[] };
}

export type CommandName = keyof Commands;

export const refusalTexts = {
  invalid_master_password: 'invalid master password',
  schema_from_newer_version: 'database schema from newer app version',
  password_required: 'password required',
  current_password_required: 'current password required',
  new_password_required: 'new password required',
  invalid_current_password: 'invalid current password',
  invalid_password: 'invalid password',
  password_too_short: 'password must be at least 8 characters',
  database_locked: 'database is locked',
  invalid_recovery_code: 'invalid recovery code',
  not_recovery_session: 'password reset is only allowed after unlocking with a recovery code',
  biometric_unlock_failed: 'biometric unlock failed',
} as const;

export const refusalPrefixes = {
  migration_failed: ['migration failed: ', 'migration resume failed: ', 'migration error: '],
} as const;
