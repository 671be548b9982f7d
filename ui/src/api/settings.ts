import { invokeCommand } from './client';

export const settingsApi = {
  getProfile: <T = unknown>() => invokeCommand<T>('get_practitioner_profile'),
  getInvoiceSettings: <T = unknown>() => invokeCommand<T>('get_invoice_settings'),
  previewInvoice: <T = unknown>() => invokeCommand<T>('preview_invoice'),
  testSmtpConnection: <T = unknown>() => invokeCommand<T>('test_smtp_connection'),
  getPaymentMethods: () => invokeCommand<string[]>('get_payment_methods'),
  getInvoiceNumbering: <T = unknown>() => invokeCommand<T>('get_invoice_numbering'),
  detectInvoiceNumberDuplicates: <T = unknown>() => invokeCommand<T>('detect_invoice_number_duplicates'),
  updateInvoiceSettings: <T = unknown>(settings: Record<string, unknown>) =>
    invokeCommand<T>('update_invoice_settings', { settings }),
  setLocale: (locale: string) => invokeCommand<null>('set_app_locale', { locale }),
  getAppSetting: (key: string) => invokeCommand<string | null>('get_app_setting', { key }),
  setAppSetting: (key: string, value: string) => invokeCommand<null>('set_app_setting', { key, value }),
  setPaymentMethods: (methods: readonly string[]) => invokeCommand<string[]>('set_payment_methods', { methods }),
  setInvoiceNumbering: <T = unknown>(settings: Record<string, unknown>) =>
    invokeCommand<T>('set_invoice_numbering', { settings }),
} as const;
