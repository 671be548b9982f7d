// Commands the page already calls that this core does not answer yet: the
// core refuses them with "Command <name> not found" and the screens carry on
// without them. Their arguments are typed here by hand, their results are not
// known yet. When the core gains one of them it appears in contract.gen.ts
// and must leave this list: a name in both does not compile (see client.ts).
export interface PlannedCommands {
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
  // settings
  test_smtp_connection: { args: Record<string, never>; result: unknown };
}
