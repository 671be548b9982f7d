import { Maximize2, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { EmailSendSummary } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { Button, Modal, toast } from '@/components/ui';
import { dispatchWindowEvent } from '@/app/events';
import { formatDateTimeSeconds } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { EMAIL_DELIVERY_UPDATED_EVENT } from '@/sessions/useSessionList';
import { Pager } from './EmailDialogs';
import { useEmailQueueStore } from './emailQueueStore';
import {
  deliverySections,
  emailErrorText,
  QUEUE_AUTO_DISMISS_DELAY,
  QUEUE_DETAILS_PAGE_SIZE,
  QUEUE_PANEL_JOBS,
  QUEUE_POLL_INTERVAL,
  reconcilePoll,
  type FlatDelivery,
  type JobView,
  type PollMemory,
} from './emailSend';
import './email.css';

const errorText = (text: string | null) => emailErrorText(text, translateNow);

function useQueuePolling(setSummary: (summary: EmailSendSummary) => void) {
  const isVisible = useEmailQueueStore((s) => s.isVisible);
  const jobCount = useEmailQueueStore((s) => Object.keys(s.jobs).length);
  // Kept for the page's life: a delivery refreshes the lists once, a job
  // ends with one toast.
  const memory = useRef<PollMemory>({ seenDeliveries: new Set(), lastStatus: new Map() });
  const dismissTimer = useRef<number | null>(null);
  // Closing the panel, opening the details or queuing another job keeps it
  // from hiding by itself; so does leaving the page.
  const cancelDismiss = useCallback(() => {
    if (dismissTimer.current !== null) window.clearTimeout(dismissTimer.current);
    dismissTimer.current = null;
  }, []);

  useEffect(() => {
    if (!isVisible || jobCount === 0) return;
    cancelDismiss();
    let stopped = false;
    let timer: number | null = null;
    const poll = async () => {
      try {
        const [jobs, summary] = await Promise.all([invoicesApi.getEmailSendJobs(), invoicesApi.getEmailSendSummary()]);
        if (stopped) return;
        setSummary(summary);
        const store = useEmailQueueStore.getState();
        const outcome = reconcilePoll(jobs, store.jobs, memory.current, Date.now());
        for (const view of outcome.views) store.updateJob(view);
        for (const shown of outcome.toasts) {
          if (shown.tone === 'success') {
            toast.success(translateNow('sessions.email_queue.completed', { sent: shown.sent, total: shown.total }));
          } else {
            toast.error(
              translateNow('sessions.email_queue.failed', { error: errorText(shown.error) || translateNow('common.error_unknown') }),
            );
          }
        }
        if (outcome.newDeliveries) dispatchWindowEvent(EMAIL_DELIVERY_UPDATED_EVENT);
        if (summary.running <= 0) {
          stopped = true;
          if (timer !== null) window.clearInterval(timer);
          const { isDetailsOpen } = useEmailQueueStore.getState();
          if (dismissTimer.current === null && !isDetailsOpen) {
            dismissTimer.current = window.setTimeout(() => {
              dismissTimer.current = null;
              useEmailQueueStore.getState().dismiss();
            }, QUEUE_AUTO_DISMISS_DELAY);
          }
        }
      } catch {
        // The next tick tries again.
      }
    };
    void poll();
    timer = window.setInterval(() => void poll(), QUEUE_POLL_INTERVAL);
    return () => {
      stopped = true;
      if (timer !== null) window.clearInterval(timer);
    };
  }, [isVisible, jobCount, setSummary, cancelDismiss]);

  useEffect(() => cancelDismiss, [cancelDismiss]);
  return cancelDismiss;
}

function JobBox({ job }: { job: JobView }) {
  const t = useT();
  return (
    <li className="email-queue__job" data-testid={`email-job-${job.jobId}`}>
      <p className="email-queue__job-id tabular-nums">#{job.jobId.slice(0, 8)}</p>
      <p>{t('sessions.email_queue.progress', { sent: job.sent, total: job.total })}</p>
      <p>{t('sessions.email_queue.current_status', { status: t(`sessions.email_queue.status.${job.status}`) })}</p>
      {job.error ? <p className="email-queue__error">{errorText(job.error)}</p> : null}
      {job.warnings.map((warning, i) => (
        <p key={`${i}-${warning}`} className="email-queue__warning">
          {errorText(warning)}
        </p>
      ))}
    </li>
  );
}

function DetailsSection({ title, items, kind, open }: { title: string; items: FlatDelivery[]; kind: 'running' | 'failed' | 'completed'; open: boolean }) {
  const t = useT();
  const [page, setPage] = useState(1);
  const pages = Math.max(1, Math.ceil(items.length / QUEUE_DETAILS_PAGE_SIZE));
  useEffect(() => {
    if (!open) setPage(1);
  }, [open]);
  useEffect(() => setPage((p) => Math.min(p, pages)), [pages]);
  const shown = items.slice((page - 1) * QUEUE_DETAILS_PAGE_SIZE, page * QUEUE_DETAILS_PAGE_SIZE);
  return (
    <section className="email-details__section" aria-label={title}>
      <h3 className="email-details__title">{title}</h3>
      {items.length === 0 ? (
        <p className="muted">—</p>
      ) : (
        <ul className="email-details__list">
          {shown.map((item, i) => (
            <li key={`${item.jobId}-${item.sentAt}-${i}`} className={kind === 'failed' ? 'email-details__item email-details__item--failed' : 'email-details__item'}>
              <p className="email-details__job">#{item.jobId}</p>
              <p>{t('sessions.email_queue.sessions', { ids: item.sessionIds.join(', ') })}</p>
              <p>{kind === 'failed' ? errorText(item.error) || t('common.error_unknown') : item.recipient}</p>
              <p className="muted caption">{formatDateTimeSeconds(item.sentAt)}</p>
            </li>
          ))}
        </ul>
      )}
      <Pager page={page} pages={pages} onPage={setPage} />
    </section>
  );
}

// The toasts share the panel's corner: while the panel shows they rise above
// it (email.css reads its height).
function usePanelHeight(panel: HTMLElement | null) {
  useEffect(() => {
    const root = document.documentElement;
    if (!panel || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => root.style.setProperty('--email-queue-height', `${panel.offsetHeight}px`));
    observer.observe(panel);
    return () => {
      observer.disconnect();
      root.style.removeProperty('--email-queue-height');
    };
  }, [panel]);
}

// The floating panel that follows the page's send jobs until they end, and
// their details.
export function EmailQueuePanel() {
  const t = useT();
  const { isVisible, isMinimized, isDetailsOpen, jobs, dismiss, toggleMinimized, openDetails, closeDetails } =
    useEmailQueueStore();
  const [summary, setSummary] = useState<EmailSendSummary | null>(null);
  const cancelDismiss = useQueuePolling(setSummary);
  const ordered = useMemo(() => Object.values(jobs).sort((a, b) => b.updatedAt - a.updatedAt), [jobs]);
  const sections = useMemo(() => deliverySections(ordered), [ordered]);
  const shown = ordered.slice(0, QUEUE_PANEL_JOBS);
  const [panel, setPanel] = useState<HTMLElement | null>(null);
  usePanelHeight(panel);

  return (
    <>
      {isVisible && ordered.length > 0 ? (
        <aside ref={setPanel} className="email-queue" aria-label={t('sessions.email_queue.title')} data-testid="email-queue">
          <div className="email-queue__head">
            <button type="button" className="email-queue__toggle" aria-expanded={!isMinimized} onClick={toggleMinimized}>
              <span className="email-queue__title">{t('sessions.email_queue.title')}</span>
              <span className="email-queue__summary muted" aria-live="polite">
                {summary
                  ? t('sessions.email_queue.summary', { running: summary.running, completed: summary.completed, failed: summary.failed })
                  : t('sessions.email_queue.current_status', { status: t('sessions.email_queue.status.running') })}
              </span>
            </button>
            <Button
              variant="ghost"
              size="icon"
              aria-label={t('sessions.email_queue.maximize')}
              title={t('sessions.email_queue.maximize')}
              onClick={() => {
                cancelDismiss();
                openDetails();
              }}
            >
              <Maximize2 aria-hidden="true" />
            </Button>
            <Button
              variant="ghost"
              size="icon"
              aria-label={t('sessions.email_queue.close')}
              title={t('sessions.email_queue.close')}
              onClick={() => {
                cancelDismiss();
                dismiss();
              }}
            >
              <X aria-hidden="true" />
            </Button>
          </div>
          {isMinimized ? null : (
            <div className="email-queue__body">
              <ul className="email-queue__jobs">
                {shown.map((job) => (
                  <JobBox key={job.jobId} job={job} />
                ))}
              </ul>
              {ordered.length > QUEUE_PANEL_JOBS ? (
                <p className="muted caption">{t('sessions.email_queue.more_jobs', { count: ordered.length - QUEUE_PANEL_JOBS })}</p>
              ) : null}
            </div>
          )}
        </aside>
      ) : null}
      <Modal
        isOpen={isDetailsOpen}
        onClose={closeDetails}
        size="lg"
        title={t('sessions.email_queue.details_title')}
        description={t('sessions.email_queue.details_description')}
      >
        <div className="stack-16">
          <DetailsSection title={t('sessions.email_queue.running_list')} items={sections.running} kind="running" open={isDetailsOpen} />
          <DetailsSection title={t('sessions.email_queue.failed_list')} items={sections.failed} kind="failed" open={isDetailsOpen} />
          <DetailsSection
            title={t('sessions.email_queue.completed_list')}
            items={sections.completed}
            kind="completed"
            open={isDetailsOpen}
          />
        </div>
      </Modal>
    </>
  );
}
