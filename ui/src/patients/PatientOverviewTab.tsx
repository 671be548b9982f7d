import { Lock } from 'lucide-react';
import { Card, StatusPill } from '@/components/ui';
import { formatDateShort, formatTime } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { formatEuroAmount } from '@/money';
import { averageSessionInterval, statusOf } from './record';
import type { Patient, PatientSessionTimelineEntry, TariffOption } from './types';

export interface PatientOverviewTabProps {
  patient: Patient;
  timeline: readonly PatientSessionTimelineEntry[];
  tariffs: readonly TariffOption[];
  mutuelleRemaining: number;
  onOpenSession: (sessionId: number) => void;
}

export function PatientOverviewTab({ patient, timeline, tariffs, mutuelleRemaining, onOpenSession }: PatientOverviewTabProps) {
  return (
    <div className="patient-overview">
      <SessionHistoryCard timeline={timeline} onOpenSession={onOpenSession} />
      <PatientSummaryCard patient={patient} timeline={timeline} tariffs={tariffs} mutuelleRemaining={mutuelleRemaining} />
    </div>
  );
}

export function SessionHistoryCard({
  timeline,
  onOpenSession,
}: {
  timeline: readonly PatientSessionTimelineEntry[];
  onOpenSession: (sessionId: number) => void;
}) {
  const t = useT();
  const language = useLanguage();
  return (
    <Card className="patient-history" data-tour-id="tour-patient-timeline">
      <h2 className="card__title">{t('patients.overview.history.title')}</h2>
      {timeline.length === 0 ? (
        <p className="patient-history__empty muted">{t('patients.overview.history.empty')}</p>
      ) : (
        <div className="patient-history__scroll">
          <table className="patient-history__table">
            <thead>
              <tr>
                <th scope="col">{t('patients.overview.history.col.date')}</th>
                <th scope="col">{t('patients.overview.history.col.modality')}</th>
                <th scope="col">{t('patients.overview.history.col.status')}</th>
                <th scope="col">{t('patients.overview.history.col.payment')}</th>
              </tr>
            </thead>
            <tbody>
              {timeline.map((entry) => {
                const status = statusOf(entry);
                return (
                  <tr key={entry.session_id}>
                    <td>
                      <button type="button" className="patient-history__date" onClick={() => onOpenSession(entry.session_id)}>
                        <strong className="tabular-nums">{formatDateShort(entry.date_start, language)}</strong>
                        <span className="muted tabular-nums">
                          {' · '}
                          {formatTime(entry.date_start, language)}
                          {' · '}
                          {t('patients.overview.history.duration', { minutes: entry.duration_min ?? 0 })}
                        </span>
                      </button>
                    </td>
                    <td>
                      {entry.modality === 'remote' ? (
                        <StatusPill tone="info" size="sm">
                          {t('patients.overview.modality.remote')}
                        </StatusPill>
                      ) : (
                        <StatusPill tone="neutral" size="sm">
                          {t('patients.overview.modality.in_person')}
                        </StatusPill>
                      )}
                    </td>
                    <td>
                      <StatusPill tone={status.tone} size="sm">
                        {t(status.key)}
                      </StatusPill>
                    </td>
                    <td>
                      {entry.payment_status === 'paid' ? (
                        <StatusPill tone="success" size="sm">
                          {t('patients.overview.payment.paid')}
                        </StatusPill>
                      ) : (
                        <StatusPill tone="danger" size="sm">
                          {t('patients.overview.payment.unpaid')}
                        </StatusPill>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

export function PatientSummaryCard({
  patient,
  timeline,
  tariffs,
  mutuelleRemaining,
}: {
  patient: Patient;
  timeline: readonly PatientSessionTimelineEntry[];
  tariffs: readonly TariffOption[];
  mutuelleRemaining: number;
}) {
  const t = useT();
  const language = useLanguage();
  const dash = t('patients.overview.summary.empty_value');
  const oldest = timeline.length > 0 ? timeline[timeline.length - 1]! : null;
  const firstDate = oldest ? formatDateShort(oldest.date_start, language) : '';
  const days = averageSessionInterval(timeline);
  const tariff = patient.default_tariff_id == null ? undefined : tariffs.find((item) => item.id === patient.default_tariff_id);
  const allowance = patient.mutuelle_sessions ?? 0;
  return (
    <Card className="patient-summary">
      <h2 className="card__title">{t('patients.overview.summary.title')}</h2>
      <p className="patient-summary__prose">
        {oldest && firstDate ? t('patients.overview.summary.prose', { date: firstDate, count: timeline.length }) : dash}
      </p>
      <dl className="patient-summary__rows">
        <div>
          <dt>{t('patients.overview.summary.first_session')}</dt>
          <dd className="tabular-nums">{firstDate || dash}</dd>
        </div>
        <div>
          <dt>{t('patients.overview.summary.frequency')}</dt>
          <dd>{days === null ? dash : t('patients.overview.summary.frequency_value', { days })}</dd>
        </div>
        <div>
          <dt>{t('patients.overview.summary.tariff')}</dt>
          <dd className="tabular-nums">{tariff ? formatEuroAmount(tariff.amount) : dash}</dd>
        </div>
        <div>
          <dt>{t('patients.overview.summary.mutuelle')}</dt>
          <dd>
            {allowance > 0
              ? t('patients.overview.summary.mutuelle_value', { remaining: mutuelleRemaining, total: allowance })
              : t('patients.overview.summary.mutuelle_none')}
          </dd>
        </div>
      </dl>
      <p className="patient-summary__encrypted">
        <Lock aria-hidden="true" />
        {t('patients.overview.summary.encrypted')}
      </p>
    </Card>
  );
}
