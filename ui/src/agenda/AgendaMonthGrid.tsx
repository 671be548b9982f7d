import { User, Video } from 'lucide-react';
import type { SessionListItem } from '@/api/contract.gen';
import { formatDayInWords } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { colorStyle, dayKey, hhmm, limitOverlapsWithCancelled, sessionColor, sessionSpan, type AgendaDisplayPrefs } from './agenda';

export interface AgendaMonthGridProps {
  weeks: Date[][];
  month: number;
  sessions: readonly SessionListItem[];
  prefs: AgendaDisplayPrefs;
  showCancelled: boolean;
  isSelected: (id: number) => boolean;
  onToggle: (id: number) => void;
  onSelectDay: (day: Date) => void;
  onOpen: (session: SessionListItem) => void;
  onCreate: (slot: string) => void;
  nameOf: (session: SessionListItem) => string;
}

const HEAD_KEYS = ['agenda.day.mon', 'agenda.day.tue', 'agenda.day.wed', 'agenda.day.thu', 'agenda.day.fri', 'agenda.day.sat', 'agenda.day.sun'];

export function AgendaMonthGrid(props: AgendaMonthGridProps) {
  const t = useT();
  const language = useLanguage();
  const columns = props.weeks[0]?.length ?? 7;
  const todayKey = dayKey(new Date());
  const byDay = new Map<string, SessionListItem[]>();
  for (const s of props.sessions) {
    const span = sessionSpan(s);
    if (!span) continue;
    const key = dayKey(new Date(span.start));
    byDay.set(key, [...(byDay.get(key) ?? []), s]);
  }
  return (
    <div className="agenda-month" role="group" aria-label={t('sidebar.agenda')}>
      <div className="agenda-month__head" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
        {HEAD_KEYS.slice(0, columns).map((key) => (
          <span key={key}>{t(key)}</span>
        ))}
      </div>
      {props.weeks.map((week) => (
        <div key={dayKey(week[0]!)} className="agenda-month__week" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
          {week.map((day) => {
            const key = dayKey(day);
            const entries = limitOverlapsWithCancelled(byDay.get(key) ?? [], props.showCancelled);
            const classes = ['agenda-month__cell'];
            if (day.getMonth() !== props.month) classes.push('agenda-month__cell--outside');
            if (key === todayKey) classes.push('agenda-month__cell--today');
            return (
              <div
                key={key}
                role="group"
                aria-label={formatDayInWords(day, language)}
                tabIndex={0}
                data-day={key}
                className={classes.join(' ')}
                onClick={() => props.onCreate(`${key}T09:00`)}
                onKeyDown={(event) => {
                  if (event.key !== 'Enter' || event.target !== event.currentTarget) return;
                  // The keystroke ends here: it would otherwise reach the form
                  // that opens and submit it at once.
                  event.preventDefault();
                  props.onCreate(`${key}T09:00`);
                }}
              >
                <button
                  type="button"
                  className="agenda-month__number"
                  title={t('agenda.day.select_all')}
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onSelectDay(day);
                  }}
                >
                  {day.getDate()}
                </button>
                {entries.map((s) => {
                  const c = colorStyle(sessionColor(s, props.prefs));
                  const selected = props.isSelected(s.session_id);
                  const struck = s.status === 'cancelled' || s.status === 'no_show';
                  const Icon = s.modality === 'remote' ? Video : User;
                  const open = () => props.onOpen(s);
                  return (
                    <div
                      key={s.session_id}
                      role="group"
                      aria-label={props.nameOf(s)}
                      tabIndex={0}
                      data-session-id={s.session_id}
                      className={selected ? 'agenda-entry agenda-entry--selected' : 'agenda-entry'}
                      style={{ background: c.background, color: c.text, opacity: struck ? 0.6 : 1, outlineColor: c.text }}
                      onClick={(event) => {
                        event.stopPropagation();
                        open();
                      }}
                      onKeyDown={(event) => {
                        if (event.key === 'Enter' || event.key === ' ') {
                          event.preventDefault();
                          event.stopPropagation();
                          open();
                        }
                      }}
                    >
                      <button
                        type="button"
                        className="agenda-chip__select"
                        aria-pressed={selected}
                        aria-label={t('agenda.session.toggle_select')}
                        style={selected ? { background: c.text, borderColor: c.text } : { borderColor: c.text, opacity: 0.5 }}
                        onClick={(event) => {
                          event.stopPropagation();
                          props.onToggle(s.session_id);
                        }}
                      />
                      <Icon aria-hidden="true" className="agenda-chip__icon" />
                      <span className={struck ? 'agenda-chip__name agenda-chip__name--struck' : 'agenda-chip__name'}>
                        {hhmm(sessionSpan(s)!.start)} {props.nameOf(s)}
                      </span>
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
