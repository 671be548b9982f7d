import type { InvoiceNumberingSettingsInput, InvoiceSettingsInput } from './contract.gen';
import { invoke, invokeCommand } from './client';

export const settingsApi = {
  getProfile: <T = unknown>() => invokeCommand<T>('get_practitioner_profile'),
  // The invoice and e-mail settings (the SMTP password revealed while the
  // database is unlocked). Both refuse with plain texts.
  getInvoiceSettings: () => invoke('get_invoice_settings'),
  updateInvoiceSettings: (settings: InvoiceSettingsInput) => invoke('update_invoice_settings', { settings }),
  // What the stored SMTP password is: "unreadable" when it was sealed for
  // another database (a settings file copied from another installation).
  getSmtpPasswordState: () => invoke('get_smtp_password_state'),
  previewInvoice: <T = unknown>() => invokeCommand<T>('preview_invoice'),
  testSmtpConnection: <T = unknown>() => invokeCommand<T>('test_smtp_connection'),
  getPaymentMethods: () => invokeCommand<string[]>('get_payment_methods'),
  getInvoiceNumbering: () => invoke('get_invoice_numbering'),
  setInvoiceNumbering: (settings: InvoiceNumberingSettingsInput) => invoke('set_invoice_numbering', { settings }),
  detectInvoiceNumberDuplicates: () => invoke('detect_invoice_number_duplicates'),
  setLocale: (locale: string) => invokeCommand<null>('set_app_locale', { locale }),
  getAppSetting: (key: string) => invokeCommand<string | null>('get_app_setting', { key }),
  setAppSetting: (key: string, value: string) => invokeCommand<null>('set_app_setting', { key, value }),
  setPaymentMethods: (methods: readonly string[]) => invokeCommand<string[]>('set_payment_methods', { methods }),
} as const;
