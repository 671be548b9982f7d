import { invokeCommand } from './client';

export const portalApi = {
  activatePatient: <T = unknown>(patientId: number) => invokeCommand<T>('activate_patient_portal', { patientId }),
  pushAppointments: <T = unknown>(portalPatientId: string, patientId: number) =>
    invokeCommand<T>('push_portal_appointments', { portalPatientId, patientId }),
  uploadInvoice: <T = unknown>(
    patientId: number,
    pdfPath: string,
    invoiceRef: string,
    amountMinor: number,
    currency: string,
    sessionDate: string,
  ) => invokeCommand<T>('upload_portal_invoice', { patientId, pdfPath, invoiceRef, amountMinor, currency, sessionDate }),
  previewDeposit: <T = unknown>(sessionIds: readonly number[]) => invokeCommand<T>('preview_portal_deposit', { sessionIds }),
  listUndepositedSessions: (patientId: number) =>
    invokeCommand<number[]>('list_undeposited_portal_sessions', { patientId }),
  uploadInvoicesBulk: <T = unknown>(sessionIds: readonly number[]) =>
    invokeCommand<T>('upload_portal_invoices_bulk', { sessionIds }),
  hasPortalSpace: (patientId: number) => invokeCommand<boolean>('patient_has_portal_space', { patientId }),
} as const;
