// The practitioner's identity shown beside the billing settings. It comes from
// the account's cached profile, which the account commands provide; until
// they exist nothing is read and every practitioner field shows as missing.
// This hook is the one place to connect them.

export interface CabinetInfo {
  address_line1?: string | null;
  address_line2?: string | null;
  postcode?: string | null;
  city?: string | null;
  country?: string | null;
}

export interface PractitionerProfile {
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  siren?: string | null;
  rpps?: string | null;
  cabinet?: CabinetInfo | null;
}

export function usePractitionerProfile(): { profile: PractitionerProfile | null } {
  return { profile: null };
}

// The practice address on one line, blank parts dropped; null when nothing is known.
export function cabinetAddress(cabinet: CabinetInfo | null | undefined): string | null {
  if (!cabinet) return null;
  const line = [cabinet.address_line1, cabinet.address_line2, cabinet.postcode, cabinet.city, cabinet.country]
    .map((part) => (part ?? '').trim())
    .filter((part) => part !== '')
    .join(' ');
  return line === '' ? null : line;
}
