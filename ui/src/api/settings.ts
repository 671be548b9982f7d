import type { InvoiceNumberingSettingsInput, InvoiceSettingsInput } from './contract.gen';
import { invoke } from './client';

export const settingsApi = {
  getProfile: <T = unknown>() => invoke('get_practitioner_profile') as Promise<T>,
  // The invoice and e-mail settings (the SMTP password revealed while the
  // database is unlocked). Both refuse with plain texts.
  getInvoiceSettings: () => invoke('get_invoice_settings'),
  updateInvoiceSettings: (settings: InvoiceSettingsInput) => invoke('update_invoice_settings', { settings }),
  // What the stored SMTP password is: "unreadable" when it was sealed for
  // another database (a settings file copied from another installation).
  getSmtpPasswordState: () => invoke('get_smtp_password_state'),
  previewInvoice: <T = unknown>() => invoke('preview_invoice') as Promise<T>,
  testSmtpConnection: () => invoke('test_smtp_connection'),
  getPaymentMethods: () => invoke('get_payment_methods'),
  getInvoiceNumbering: () => invoke('get_invoice_numbering'),
  setInvoiceNumbering: (settings: InvoiceNumberingSettingsInput) => invoke('set_invoice_numbering', { settings }),
  detectInvoiceNumberDuplicates: () => invoke('detect_invoice_number_duplicates'),
  setLocale: (locale: string) => invoke('set_app_locale', { locale }),
  getAppSetting: (key: string) => invoke('get_app_setting', { key }),
  setAppSetting: (key: string, value: string) => invoke('set_app_setting', { key, value }),
  setPaymentMethods: (methods: readonly string[]) => invoke('set_payment_methods', { methods: [...methods] }),
} as const;
