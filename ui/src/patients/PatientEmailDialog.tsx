import { useQuery } from '@tanstack/react-query';
import { Check, Send, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import { CommandError } from '@/api/errors';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { Button, Field, Input, Modal, Textarea, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { PatientAvatar } from './PatientAvatar';
import type { Patient } from './types';
import { smtpFailureText } from '@/i18n/coreTexts';

export interface PatientEmailDialogProps {
  patient: Patient;
  isOpen: boolean;
  onClose: () => void;
}

// A free message to the patient, sent at once through the practitioner's
// SMTP server to the address stored for the patient.
export function PatientEmailDialog({ patient, isOpen, onClose }: PatientEmailDialogProps) {
  const t = useT();
  const [subject, setSubject] = useState('');
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  const { data: settings } = useQuery({
    queryKey: [...queryKeys.settings.invoice(), 'patient-email'],
    queryFn: () => settingsApi.getInvoiceSettings(),
    enabled: isOpen,
  });
  const first = patient.preferred_first_name ? patient.preferred_first_name : patient.first_name;
  const fullName = [patient.first_name, patient.last_name].filter(Boolean).join(' ');
  const smtpReady = !!settings && settings.smtp_host.trim() !== '' && settings.smtp_from_email.trim() !== '';
  const canSend =
    !sending && subject.trim() !== '' && message.trim() !== '' && !!patient.email?.trim() && smtpReady;

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      await patientsApi.sendEmail(String(patient.id), subject, message);
      toast.success(t('patients.email.send.success'));
      setSubject('');
      setMessage('');
      onClose();
    } catch (error) {
      toast.error(error instanceof CommandError ? (smtpFailureText(error.message) ?? t(error.message)) : t('patients.email.send.error'));
    } finally {
      setSending(false);
    }
  };

  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      size="md"
      className="patient-email"
      title={t('patients.email.title', { name: first })}
      description={t('patients.email.subtitle')}
      footer={
        <div className="patient-email__footer">
          <p className={smtpReady ? 'patient-email__smtp patient-email__smtp--ok' : 'patient-email__smtp patient-email__smtp--missing'}>
            {smtpReady ? <Check aria-hidden="true" /> : <TriangleAlert aria-hidden="true" />}
            {smtpReady ? t('patients.email.smtp_ok', { address: settings?.smtp_from_email ?? '' }) : t('patients.email.smtp_missing')}
          </p>
          <Button onClick={() => void send()} disabled={!canSend}>
            <Send aria-hidden="true" />
            {t(sending ? 'patients.email.sending' : 'patients.email.send')}
          </Button>
        </div>
      }
    >
      <div className="stack-16">
        <div className="patient-email__recipient" aria-label={t('patients.email.recipient')}>
          <PatientAvatar id={String(patient.id)} patient={patient} size={40} />
          <div>
            <strong>{fullName}</strong>
            <p className="muted">{patient.email?.trim() ? patient.email : t('patients.email.no_email')}</p>
          </div>
        </div>
        <Field id="patient-email-subject" label={t('patients.email.subject')}>
          <Input maxLength={200} placeholder={t('patients.email.subject_placeholder')} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </Field>
        <Field id="patient-email-message" label={t('patients.email.message')}>
          <Textarea rows={10} placeholder={t('patients.email.message_placeholder')} value={message} onChange={(e) => setMessage(e.target.value)} />
        </Field>
      </div>
    </Modal>
  );
}
