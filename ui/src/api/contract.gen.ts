// Generated from the core's command table by `tolvarin-contract`: do not edit.
// Regenerate with: build/shell/tolvarin-contract > ui/src/api/contract.gen.ts
/* eslint-disable */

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

export interface RestoreOutcome {
  restored: boolean;
}

export interface ScheduleFlags {
  auto_enabled: boolean;
  cloud_auto_enabled: boolean;
  interval_hours: number;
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
  create_full_backup: { args: { destDir: string }; result: string };
  create_local_backup: { args: { destDir: string }; result: string };
  create_patient: { args: { input: unknown }; result: unknown };
  create_session: { args: { input: unknown }; result: unknown };
  create_tariff: { args: { input: unknown }; result: unknown };
  delete_local_backup: { args: { id: string }; result: null };
  delete_patient: { args: { id: number }; result: null };
  delete_session: { args: { id: number }; result: null };
  delete_tariff: { args: { id: number }; result: null };
  disable_biometric_unlock: { args: Record<string, unknown>; result: null };
  enable_biometric_unlock: { args: { currentPassword: string }; result: null };
  export_diagnostics_bundle: { args: Record<string, unknown>; result: unknown };
  generate_recovery_code: { args: { currentPassword: string }; result: string };
  get_ai_mode: { args: Record<string, unknown>; result: unknown };
  get_all_patients: { args: Record<string, unknown>; result: unknown };
  get_app_setting: { args: { key: string }; result: string | null };
  get_backup_config: { args: Record<string, unknown>; result: BackupConfig };
  get_backup_status: { args: Record<string, unknown>; result: BackupStatus };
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
  list_local_backups: { args: Record<string, unknown>; result: LocalBackup[] };
  list_sessions: { args: { query: unknown }; result: unknown };
  list_tariff_price_history: { args: { tariffId: number }; result: unknown };
  list_tariffs: { args: Record<string, unknown>; result: unknown };
  lock_database: { args: Record<string, unknown>; result: null };
  mark_onboarding_complete: { args: Record<string, unknown>; result: null };
  open_support_email: { args: Record<string, unknown>; result: unknown };
  open_support_page: { args: { locale: string }; result: null };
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
  restore_full_backup: { args: { artifactDir: string; password: string }; result: RestoreOutcome };
  restore_local_backup: { args: { filePath: string; password: string }; result: RestoreOutcome };
  reveal_backup: { args: { id: string }; result: null };
  save_master_password: { args: { password: string }; result: null };
  set_app_locale: { args: { locale: string }; result: null };
  set_app_setting: { args: { key: string; value: string }; result: null };
  set_backup_config: { args: { autoEnabled: boolean; intervalHours: number; cloudAutoEnabled: boolean }; result: null };
  set_payment_methods: { args: { methods: string[] }; result: string[] };
  set_telemetry_consent: { args: { granted: boolean }; result: null };
  trigger_backup: { args: Record<string, unknown>; result: null };
  unlock_database: { args: { password: string }; result: null };
  unlock_with_biometric: { args: Record<string, unknown>; result: null };
  unlock_with_recovery_code: { args: { recoveryCode: string }; result: null };
  update_patient: { args: { input: unknown }; result: unknown };
  update_session: { args: { input: unknown }; result: unknown };
  update_session_note: { args: { input: unknown }; result: null };
  update_sessions_payment_status: { args: { sessionIds: number[]; paymentStatus: string }; result: null };
  update_tariff: { args: { input: unknown }; result: unknown };
}

export type CommandName = keyof Commands;
