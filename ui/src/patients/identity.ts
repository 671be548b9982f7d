import type { NamedPatient } from '@/i18n/names';

// What every patient screen shows of a patient beside the name.

const AVATAR_COLORS = ['teal', 'orange', 'pink', 'purple'] as const;
export type AvatarColor = (typeof AVATAR_COLORS)[number];

// The same id always gets the same colour, on every screen.
export function avatarColor(idText: string): AvatarColor {
  let h = 5381;
  for (let i = 0; i < idText.length; i += 1) h = (h * 33 + idText.charCodeAt(i)) | 0;
  return AVATAR_COLORS[Math.abs(h) % AVATAR_COLORS.length]!;
}

// The class that paints an avatar in the patient's colour.
export function avatarColorClass(idText: string): string {
  return `patient-avatar--${avatarColor(idText)}`;
}

// The legal first name's first letter and the last name's, upper-cased.
export function patientInitials(patient: NamedPatient): string {
  const first = (text?: string | null) => [...(text ?? '').trim()][0] ?? '';
  return (first(patient.first_name) + first(patient.last_name)).toUpperCase();
}
