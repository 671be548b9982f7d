// Maximum lengths (characters) applied as the fields' maximum length.
export const TEXT_LIMITS = {
  patientName: 100,
  preferredFirstName: 100,
  addressNumber: 20,
  addressStreet: 200,
  addressCity: 100,
  addressComplement: 200,
  postalCode: 5,
  invoiceLabel: 60,
  tariffLabel: 100,
  emailSubject: 200,
  displayName: 100,
  professionalTitle: 100,
  structureName: 100,
  invoicePrefix: 20,
  email: 254,
  searchQuery: 200,
} as const;

export const VALUE_LIMITS = {
  mutuelleSessions: { min: 0, max: 12 },
  // Major units; per currency see the money module.
  amount: { max: 1000 },
  smtpPort: { min: 1, max: 65535 },
  notesMax: 20000,
  smtpHostMax: 255,
} as const;
