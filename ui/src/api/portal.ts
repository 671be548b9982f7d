import { invoke } from './client';

export const portalApi = {
  activatePatient: <T = unknown>(patientId: number) => invoke('activate_patient_portal', { patientId }) as Promise<T>,
  pushAppointments: <T = unknown>(portalPatientId: string, patientId: number) =>
    invoke('push_portal_appointments', { portalPatientId, patientId }) as Promise<T>,
  uploadInvoice: <T = unknown>(
    patientId: number,
    pdfPath: string,
    invoiceRef: string,
    amountMinor: number,
    currency: string,
    sessionDate: string,
  ) =>
    invoke('upload_portal_invoice', {
      patientId,
      pdfPath,
      invoiceRef,
      amountMinor,
      currency,
      sessionDate,
    }) as Promise<T>,
  previewDeposit: <T = unknown>(sessionIds: readonly number[]) =>
    invoke('preview_portal_deposit', { sessionIds }) as Promise<T>,
  listUndepositedSessions: (patientId: number) => invoke('list_undeposited_portal_sessions', { patientId }),
  uploadInvoicesBulk: <T = unknown>(sessionIds: readonly number[]) =>
    invoke('upload_portal_invoices_bulk', { sessionIds }) as Promise<T>,
  hasPortalSpace: (patientId: number) => invoke('patient_has_portal_space', { patientId }),
} as const;
