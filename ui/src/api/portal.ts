import { invoke } from './client';

// The patient portal: a patient's space and appointments, invoice deposits
// and their planning.
export const portalApi = {
  activatePatient: (patientId: number) => invoke('activate_patient_portal', { patientId }),
  pushAppointments: (portalPatientId: string, patientId: number) =>
    invoke('push_portal_appointments', { portalPatientId, patientId }),
  uploadInvoice: (
    patientId: number,
    pdfPath: string,
    invoiceRef: string,
    amountMinor: number,
    currency: string,
    sessionDate: string,
  ) => invoke('upload_portal_invoice', { patientId, pdfPath, invoiceRef, amountMinor, currency, sessionDate }),
  previewDeposit: (sessionIds: readonly number[]) => invoke('preview_portal_deposit', { sessionIds: [...sessionIds] }),
  listUndepositedSessions: (patientId: number) => invoke('list_undeposited_portal_sessions', { patientId }),
  uploadInvoicesBulk: (sessionIds: readonly number[]) =>
    invoke('upload_portal_invoices_bulk', { sessionIds: [...sessionIds] }),
  hasPortalSpace: (patientId: number) => invoke('patient_has_portal_space', { patientId }),
} as const;
