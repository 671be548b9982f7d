// Commands the page already calls that this core does not answer yet: the
// core refuses them with "Command <name> not found" and the screens carry on
// without them. Their arguments are typed here by hand, their results are not
// known yet. When the core gains one of them it appears in contract.gen.ts
// and must leave this list: a name in both does not compile (see client.ts).
export interface PlannedCommands {
  // backups
  get_backup_status: { args: Record<string, never>; result: unknown };
  get_backup_config: { args: Record<string, never>; result: unknown };
  list_local_backups: { args: Record<string, never>; result: unknown };
  create_remote_backup: { args: Record<string, never>; result: unknown };
  list_remote_backups: { args: Record<string, never>; result: unknown };
  set_backup_config: { args: { autoEnabled: boolean; intervalHours: number; cloudAutoEnabled: boolean }; result: null };
  reveal_backup: { args: { id: string }; result: null };
  delete_local_backup: { args: { id: string }; result: null };
  create_local_backup: { args: { destDir: string }; result: unknown };
  restore_local_backup: { args: { filePath: string; password: string }; result: null };
  restore_remote_backup: { args: { snapshotId: string; password: string }; result: null };
  list_recoverable_backups: { args: Record<string, never>; result: unknown };
  restore_from_cloud_onboarding: { args: { snapshotId: string; password: string }; result: null };
  // calendar
  list_external_calendar_events: { args: { from: string; to: string }; result: unknown };
  check_calendar_conflicts_for_slot: { args: { dateStart: string; durationMin: number }; result: unknown };
  list_calendar_conflicts: { args: { ignored: boolean }; result: unknown };
  ignore_calendar_conflict: {
    args: { sessionId: number; externalEventId: string; ignored: boolean };
    result: unknown;
  };
  get_calendar_export_status: { args: Record<string, never>; result: unknown };
  trigger_calendar_export_now: { args: Record<string, never>; result: unknown };
  set_calendar_export_enabled: { args: { enabled: boolean }; result: unknown };
  // concepts
  list_patient_concepts: { args: { patientId: string }; result: unknown };
  get_concept_mentions: { args: { patientId: string; conceptId: string; limit: number }; result: unknown };
  // dashboard
  get_dashboard_stats: { args: Record<string, never>; result: unknown };
  // invoices and e-mail
  analyze_email_send_plan: { args: { sessionIds: readonly number[] }; result: unknown };
  preview_email_send_for_patient: {
    args: {
      patientId: number;
      sessionIds: readonly number[];
      includePriorUnsent: boolean;
      autoGenerateMissing: boolean;
      sendMode: string;
    };
    result: unknown;
  };
  enqueue_send_invoice_email: {
    args: { sessionIds: readonly number[]; sendMode: string; includePriorUnsent: boolean; autoGenerateMissing: boolean };
    result: unknown;
  };
  // patients
  get_patient_billing_summary: { args: { patientId: number }; result: unknown };
  send_patient_email: { args: { patientId: number; subject: string; body: string }; result: unknown };
  // patient portal
  activate_patient_portal: { args: { patientId: number }; result: unknown };
  push_portal_appointments: { args: { portalPatientId: string; patientId: number }; result: unknown };
  upload_portal_invoice: {
    args: {
      patientId: number;
      pdfPath: string;
      invoiceRef: string;
      amountMinor: number;
      currency: string;
      sessionDate: string;
    };
    result: unknown;
  };
  preview_portal_deposit: { args: { sessionIds: readonly number[] }; result: unknown };
  list_undeposited_portal_sessions: { args: { patientId: number }; result: number[] };
  upload_portal_invoices_bulk: { args: { sessionIds: readonly number[] }; result: unknown };
  patient_has_portal_space: { args: { patientId: number }; result: boolean };
  // settings
  test_smtp_connection: { args: Record<string, never>; result: unknown };
  // statistics
  get_no_show_stats: { args: Record<string, never>; result: unknown };
  get_latest_activity_date: { args: Record<string, never>; result: unknown };
  get_session_modality_stats: { args: { dateFrom: string; dateTo: string }; result: unknown };
  get_session_status_stats: { args: { dateFrom: string; dateTo: string }; result: unknown };
  get_financial_summary: {
    args: { dateFrom: string; dateTo: string; comparisonFrom?: string | null; comparisonTo?: string | null };
    result: unknown;
  };
  get_revenue_buckets: {
    args: {
      dateFrom: string;
      dateTo: string;
      granularity: string;
      comparisonFrom?: string | null;
      comparisonTo?: string | null;
    };
    result: unknown;
  };
  get_revenue_by_tariff: { args: { dateFrom: string; dateTo: string }; result: unknown };
  get_patient_engagement: { args: { dateFrom: string; dateTo: string }; result: unknown };
  get_therapy_duration_stats: { args: { dateFrom: string; dateTo: string }; result: unknown };
  get_patient_flow: { args: { dateFrom: string; dateTo: string }; result: unknown };
}
