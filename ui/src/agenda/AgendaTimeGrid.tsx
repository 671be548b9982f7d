import { User, Video } from 'lucide-react';
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { ExternalCalendarEvent, SessionListItem } from '@/api/contract.gen';
import { formatDayInWords } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import {
  blockGeometry,
  colorStyle,
  dayKey,
  DRAG_THRESHOLD,
  eventSpan,
  HOUR_ROW_HEIGHT,
  hhmm,
  inVisibleHours,
  layoutDay,
  sessionColor,
  sessionSpan,
  snapSlot,
  TIME_LINE_MIN_HEIGHT,
  type AgendaDisplayPrefs,
} from './agenda';

export interface AgendaGridProps {
  days: Date[];
  sessions: readonly SessionListItem[];
  events: readonly ExternalCalendarEvent[];
  prefs: AgendaDisplayPrefs;
  showCancelled: boolean;
  isSelected: (id: number) => boolean;
  onToggle: (id: number) => void;
  onSelectDay: (day: Date) => void;
  onOpen: (session: SessionListItem) => void;
  onCreate: (slot: string) => void;
  onReschedule: (session: SessionListItem, slot: string) => void;
  nameOf: (session: SessionListItem) => string;
}

interface Drag {
  session: SessionListItem;
  x: number;
  y: number;
  moved: boolean;
}

const DAY_KEYS = ['agenda.day.sun', 'agenda.day.mon', 'agenda.day.tue', 'agenda.day.wed', 'agenda.day.thu', 'agenda.day.fri', 'agenda.day.sat'];

export function AgendaTimeGrid(props: AgendaGridProps) {
  const { days, sessions, events, prefs, showCancelled } = props;
  const t = useT();
  const language = useLanguage();
  const { startHour, endHour } = prefs;
  const hours = Array.from({ length: Math.max(0, endHour - startHour) }, (_, i) => startHour + i);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [hover, setHover] = useState<{ day: string; slot: string; y: number } | null>(null);
  const [target, setTarget] = useState<{ day: string; slot: string; y: number } | null>(null);
  const ignoreClick = useRef(false);
  const dragRef = useRef<Drag | null>(null);
  dragRef.current = drag;

  // A release outside every column cancels the drag.
  useEffect(() => {
    if (!drag) return;
    const cancel = () => {
      setDrag(null);
      setTarget(null);
    };
    window.addEventListener('pointerup', cancel);
    return () => window.removeEventListener('pointerup', cancel);
  }, [drag]);

  const todayKey = dayKey(new Date());
  const snapped = (day: Date, event: ReactPointerEvent<HTMLElement>) => {
    const rect = event.currentTarget.getBoundingClientRect();
    const y = event.clientY - rect.top;
    const slot = snapSlot(day, y, startHour, endHour);
    const [hh, mm] = slot.slice(11).split(':').map(Number);
    return { slot, y: ((hh! - startHour) * 60 + mm!) * (HOUR_ROW_HEIGHT / 60) };
  };

  return (
    <div className="agenda-grid" role="group" aria-label={t('sidebar.agenda')}>
      <div className="agenda-grid__header" style={{ gridTemplateColumns: `64px repeat(${days.length}, minmax(0, 1fr))` }}>
        <div />
        {days.map((day) => {
          const key = dayKey(day);
          const allDay = events.filter((e) => {
            if (!e.all_day) return false;
            const span = eventSpan(e);
            return span !== null && dayKey(new Date(span.start)) === key;
          });
          return (
            <div key={key} className={key === todayKey ? 'agenda-day-head agenda-day-head--today' : 'agenda-day-head'}>
              <button type="button" className="agenda-day-head__button" title={t('agenda.day.select_all')} onClick={() => props.onSelectDay(day)}>
                <span className="agenda-day-head__weekday">{t(DAY_KEYS[day.getDay()]!).toUpperCase()}</span>
                <span className="agenda-day-head__number">{day.getDate()}</span>
              </button>
              {allDay.map((e) => {
                const c = colorStyle(prefs.externalEventColor);
                return (
                  <span key={e.id} className="agenda-all-day" title={e.summary} style={{ background: c.background, borderColor: c.border, color: c.text }}>
                    {e.summary}
                  </span>
                );
              })}
            </div>
          );
        })}
      </div>
      <div className="agenda-grid__body" style={{ gridTemplateColumns: `64px repeat(${days.length}, minmax(0, 1fr))` }}>
        <div className="agenda-gutter" style={{ height: hours.length * HOUR_ROW_HEIGHT }}>
          {hours.map((h) => (
            <span key={h} className="agenda-gutter__hour" style={{ top: (h - startHour) * HOUR_ROW_HEIGHT }}>
              {String(h).padStart(2, '0')}:00
            </span>
          ))}
        </div>
        {days.map((day) => {
          const key = dayKey(day);
          const daySessions = sessions.filter((s) => {
            const span = sessionSpan(s);
            return span !== null && dayKey(new Date(span.start)) === key && inVisibleHours(span, startHour, endHour);
          });
          const dayEvents = events.filter((e) => {
            const span = eventSpan(e);
            return span !== null && !e.all_day && dayKey(new Date(span.start)) === key && inVisibleHours(span, startHour, endHour);
          });
          const layout = layoutDay(daySessions, dayEvents, showCancelled);
          const line = drag?.moved ? (target?.day === key ? target : null) : hover?.day === key ? hover : null;
          return (
            <div
              key={key}
              role="group"
              aria-label={formatDayInWords(day, language)}
              tabIndex={0}
              data-day={key}
              className={drag?.moved && target?.day === key ? 'agenda-column agenda-column--target' : 'agenda-column'}
              style={{ height: hours.length * HOUR_ROW_HEIGHT }}
              onPointerMove={(event) => {
                const at = snapped(day, event);
                const current = dragRef.current;
                if (current) {
                  const distance = Math.hypot(event.clientX - current.x, event.clientY - current.y);
                  if (!current.moved && distance <= DRAG_THRESHOLD) return;
                  if (!current.moved) setDrag({ ...current, moved: true });
                  setTarget({ day: key, ...at });
                  return;
                }
                setHover({ day: key, ...at });
              }}
              onPointerLeave={() => setHover(null)}
              onPointerUp={(event) => {
                const current = dragRef.current;
                if (!current) return;
                event.stopPropagation();
                // The click that follows this release (when there is one)
                // is the drag's, not a click on the slot.
                ignoreClick.current = true;
                window.setTimeout(() => {
                  ignoreClick.current = false;
                }, 0);
                setDrag(null);
                setTarget(null);
                if (!current.moved) props.onOpen(current.session);
                else props.onReschedule(current.session, snapped(day, event).slot);
              }}
              onClick={(event) => {
                if (ignoreClick.current) {
                  ignoreClick.current = false;
                  return;
                }
                const rect = event.currentTarget.getBoundingClientRect();
                props.onCreate(snapSlot(day, event.clientY - rect.top, startHour, endHour));
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && event.target === event.currentTarget) {
                  // The keystroke ends here: it would otherwise reach the
                  // form that opens and submit it at once.
                  event.preventDefault();
                  props.onCreate(`${key}T${String(startHour).padStart(2, '0')}:00`);
                }
              }}
            >
              {hours.map((h) => (
                <div key={h} className="agenda-column__row" style={{ top: (h - startHour) * HOUR_ROW_HEIGHT }} />
              ))}
              {layout.events.map(({ item, span, column, columns }) => {
                const { top, height } = blockGeometry(span, startHour);
                const c = colorStyle(prefs.externalEventColor);
                return (
                  <div
                    key={item.id}
                    className="agenda-event"
                    data-agenda-event={item.id}
                    title={item.summary}
                    style={{ ...place(top, height, column, columns), background: c.background, borderColor: c.border, color: c.text }}
                  >
                    <span className="agenda-event__summary">{item.summary}</span>
                    {height >= TIME_LINE_MIN_HEIGHT ? (
                      <span className="agenda-chip__time">
                        {hhmm(span.start)} – {hhmm(span.end)}
                      </span>
                    ) : null}
                  </div>
                );
              })}
              {layout.sessions.map(({ item, span, column, columns }) => {
                const { top, height } = blockGeometry(span, startHour);
                const c = colorStyle(sessionColor(item, prefs));
                const selected = props.isSelected(item.session_id);
                const struck = item.status === 'cancelled' || item.status === 'no_show';
                const Icon = item.modality === 'remote' ? Video : User;
                return (
                  <div
                    key={item.session_id}
                    role="group"
                    aria-label={props.nameOf(item)}
                    tabIndex={0}
                    data-agenda-chip="true"
                    data-session-id={item.session_id}
                    className={selected ? 'agenda-chip agenda-chip--selected' : 'agenda-chip'}
                    style={{
                      ...place(top, height, column, columns),
                      background: c.background,
                      borderColor: c.border,
                      color: c.text,
                      outlineColor: c.text,
                      opacity: struck ? 0.6 : 1,
                      zIndex: selected ? 3 : 1,
                      pointerEvents: drag ? 'none' : undefined,
                    }}
                    onPointerDown={(event) => {
                      if ((event.target as HTMLElement).closest('.agenda-chip__select')) return;
                      event.preventDefault();
                      event.stopPropagation();
                      setHover(null);
                      setDrag({ session: item, x: event.clientX, y: event.clientY, moved: false });
                    }}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter' || event.key === ' ') {
                        event.preventDefault();
                        props.onOpen(item);
                      }
                    }}
                  >
                    <span className="agenda-chip__line">
                      <button
                        type="button"
                        className="agenda-chip__select"
                        aria-pressed={selected}
                        aria-label={t('agenda.session.toggle_select')}
                        title={t('agenda.session.toggle_select')}
                        style={selected ? { background: c.text, borderColor: c.text } : { borderColor: c.border }}
                        onClick={(event) => {
                          event.stopPropagation();
                          props.onToggle(item.session_id);
                        }}
                      />
                      <Icon aria-hidden="true" className="agenda-chip__icon" />
                      <span className={struck ? 'agenda-chip__name agenda-chip__name--struck' : 'agenda-chip__name'}>{props.nameOf(item)}</span>
                    </span>
                    {height >= TIME_LINE_MIN_HEIGHT ? (
                      <span className="agenda-chip__time">
                        {hhmm(span.start)} – {hhmm(span.end)}
                      </span>
                    ) : null}
                  </div>
                );
              })}
              {line ? <div className={drag?.moved ? 'agenda-line agenda-line--drop' : 'agenda-line'} style={{ top: line.y }} /> : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function place(top: number, height: number, column: number, columns: number) {
  if (columns <= 1) return { top, height, left: 2, right: 2 };
  return { top, height, left: `calc(${(column / columns) * 100}% + 2px)`, right: `calc(${((columns - column - 1) / columns) * 100}% + 2px)` };
}
