import { invoke } from './client';

export const settingsApi = {
  getProfile: <T = unknown>() => invoke('get_practitioner_profile') as Promise<T>,
  getInvoiceSettings: <T = unknown>() => invoke('get_invoice_settings') as Promise<T>,
  previewInvoice: <T = unknown>() => invoke('preview_invoice') as Promise<T>,
  testSmtpConnection: <T = unknown>() => invoke('test_smtp_connection') as Promise<T>,
  getPaymentMethods: () => invoke('get_payment_methods'),
  getInvoiceNumbering: <T = unknown>() => invoke('get_invoice_numbering') as Promise<T>,
  detectInvoiceNumberDuplicates: <T = unknown>() => invoke('detect_invoice_number_duplicates') as Promise<T>,
  updateInvoiceSettings: <T = unknown>(settings: Record<string, unknown>) =>
    invoke('update_invoice_settings', { settings }) as Promise<T>,
  setLocale: (locale: string) => invoke('set_app_locale', { locale }),
  getAppSetting: (key: string) => invoke('get_app_setting', { key }),
  setAppSetting: (key: string, value: string) => invoke('set_app_setting', { key, value }),
  setPaymentMethods: (methods: readonly string[]) => invoke('set_payment_methods', { methods: [...methods] }),
  setInvoiceNumbering: <T = unknown>(settings: Record<string, unknown>) =>
    invoke('set_invoice_numbering', { settings }) as Promise<T>,
} as const;
