import { Avatar, AvatarFallback } from '@/components/ui';
import { cn } from '@/lib/cn';
import type { NamedPatient } from '@/i18n/names';
import { avatarColorClass, patientInitials } from './identity';

export function PatientAvatar({ id, patient, size = 40 }: { id: string; patient: NamedPatient; size?: 32 | 40 | 64 }) {
  return (
    <Avatar className={cn('patient-avatar', avatarColorClass(id), `patient-avatar--${size}`)} aria-hidden="true">
      <AvatarFallback>{patientInitials(patient)}</AvatarFallback>
    </Avatar>
  );
}
