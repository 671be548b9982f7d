import { Cake, Mail, Pencil, Phone, Plus } from 'lucide-react';
import { Button, Card, StatusPill } from '@/components/ui';
import { formatDateShort } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { PatientAvatar } from './PatientAvatar';
import { PortalSpaceBadge, PortalSyncButton } from './PatientPortal';
import type { Patient } from './types';

export interface PatientHeaderCardProps {
  patient: Patient;
  sessionCount: number;
  mutuelleRemaining: number;
  onEdit: () => void;
  onWrite: () => void;
  onNewSession: () => void;
}

export function PatientHeaderCard({
  patient,
  sessionCount,
  mutuelleRemaining,
  onEdit,
  onWrite,
  onNewSession,
}: PatientHeaderCardProps) {
  const t = useT();
  const language = useLanguage();
  const id = String(patient.id);
  const first = patient.preferred_first_name ? patient.preferred_first_name : patient.first_name;
  const name = [first, patient.last_name].filter(Boolean).join(' ');
  const born = patient.birth_date ? formatDateShort(patient.birth_date, language) : '';
  return (
    <Card padding="spacious" className="patient-header" data-tour-id="tour-patient-header">
      <PatientAvatar id={id} patient={patient} size={64} />
      <div className="patient-header__body">
        <h1 className="h1 patient-header__name">{name}</h1>
        {patient.email || patient.phone || born ? (
          <ul className="patient-header__contacts">
            {patient.email ? (
              <li>
                <Mail aria-hidden="true" />
                <span className="patient-header__contact-text">{patient.email}</span>
              </li>
            ) : null}
            {patient.phone ? (
              <li>
                <Phone aria-hidden="true" />
                <span className="tabular-nums">{patient.phone}</span>
              </li>
            ) : null}
            {born ? (
              <li>
                <Cake aria-hidden="true" />
                <span>{t('patients.detail.header.born_on', { date: born })}</span>
              </li>
            ) : null}
          </ul>
        ) : null}
        <div className="patient-header__footer">
          <div className="patient-header__pills">
            {sessionCount > 1 ? (
              <StatusPill tone="success" dot>
                {t('patients.list.status.active')}
              </StatusPill>
            ) : (
              <StatusPill tone="neutral">{t('patients.list.status.new')}</StatusPill>
            )}
            {mutuelleRemaining > 0 ? (
              <StatusPill tone="warning">{t('patients.detail.header.mutuelle', { count: mutuelleRemaining })}</StatusPill>
            ) : null}
            <StatusPill tone="info">{t('patients.detail.header.session_count', { count: sessionCount })}</StatusPill>
          </div>
          <div className="patient-header__actions">
            <Button variant="outline" onClick={onEdit}>
              <Pencil aria-hidden="true" />
              {t('patients.detail.edit_button')}
            </Button>
            <Button variant="outline" onClick={onWrite}>
              <Mail aria-hidden="true" />
              {t('patients.detail.header.write')}
            </Button>
            <Button onClick={onNewSession} data-tour-id="tour-patient-create">
              <Plus aria-hidden="true" />
              {t('patients.detail.header.new_session')}
            </Button>
            <PortalSpaceBadge patientId={patient.id} />
            <PortalSyncButton patientId={patient.id} hasEmail={Boolean(patient.email?.trim())} />
          </div>
        </div>
      </div>
    </Card>
  );
}
