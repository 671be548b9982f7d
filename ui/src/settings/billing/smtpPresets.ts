// The mail providers the SMTP tab offers, with their submission server and
// the page where an app password is made. "custom" has no preset.
export type SmtpSecurity = 'starttls' | 'ssl_tls' | 'none';

export interface SmtpPreset {
  key: string;
  label: string;
  host: string;
  port: number;
  security: SmtpSecurity;
  appPasswordRequired: boolean;
  helpUrl: string;
}

export const smtpProviderPresets: readonly SmtpPreset[] = [
  { key: 'gmail', label: 'Gmail', host: 'smtp.gmail.com', port: 587, security: 'starttls', appPasswordRequired: true, helpUrl: 'https://myaccount.google.com/apppasswords' },
  { key: 'outlook', label: 'Outlook', host: 'smtp-mail.outlook.com', port: 587, security: 'starttls', appPasswordRequired: true, helpUrl: 'https://account.live.com/proofs/AppPassword' },
  { key: 'yahoo', label: 'Yahoo', host: 'smtp.mail.yahoo.com', port: 465, security: 'ssl_tls', appPasswordRequired: true, helpUrl: 'https://login.yahoo.com/account/security' },
  { key: 'icloud', label: 'iCloud', host: 'smtp.mail.me.com', port: 587, security: 'starttls', appPasswordRequired: true, helpUrl: 'https://account.apple.com/account/manage' },
  { key: 'proton', label: 'Proton', host: 'smtp.protonmail.ch', port: 587, security: 'starttls', appPasswordRequired: true, helpUrl: 'https://account.proton.me/mail/imap-smtp' },
  { key: 'ovh', label: 'OVH', host: 'ssl0.ovh.net', port: 587, security: 'starttls', appPasswordRequired: false, helpUrl: 'https://www.ovh.com/manager/' },
  { key: 'infomaniak', label: 'Infomaniak', host: 'mail.infomaniak.com', port: 465, security: 'ssl_tls', appPasswordRequired: false, helpUrl: 'https://manager.infomaniak.com/' },
  { key: 'mailgun', label: 'Mailgun', host: 'smtp.mailgun.org', port: 587, security: 'starttls', appPasswordRequired: false, helpUrl: 'https://app.mailgun.com/' },
];

// The preset of a provider key, when it is one and its values are usable.
export function presetOf(key: string): SmtpPreset | null {
  const preset = smtpProviderPresets.find((p) => p.key === key);
  if (!preset) return null;
  const usable =
    preset.host.trim() !== '' &&
    Number.isInteger(preset.port) &&
    preset.port >= 1 &&
    preset.port <= 65535 &&
    ['starttls', 'ssl_tls', 'none'].includes(preset.security);
  return usable ? preset : null;
}
