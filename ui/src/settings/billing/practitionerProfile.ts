import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';

// The practitioner's identity shown beside the billing settings: the
// account's cached profile, as the core keeps it after a sign-in. Without a
// signed-in account (or while it loads) there is none, and every
// practitioner field shows as missing.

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
  const { data } = useQuery({
    queryKey: queryKeys.settings.profile(),
    queryFn: () => settingsApi.getProfile<PractitionerProfile | null>(),
  });
  return { profile: data ?? null };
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
