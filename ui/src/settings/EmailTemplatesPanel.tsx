import { useQuery } from '@tanstack/react-query';
import { Info, TriangleAlert } from 'lucide-react';
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { Button, Field, FormError, Input, SegmentedControl } from '@/components/ui';
import { useT } from '@/i18n/react';
import type { BodyEditorHandle } from './billing/EmailTemplateBodyEditor';
import {
  fillTemplate,
  insertAt,
  INSERT_CHIPS,
  previewBodyHtml,
  SUBJECT_MAX,
  templateSamples,
  type TemplateKind,
} from './billing/emailTemplates';
import { TEMPLATE_FIELDS } from './billing/billingForm';
import { UnsavedSettingsDialog, useInvoiceSettingsForm } from './billing/useInvoiceSettingsForm';
import { SettingsTabPanel } from './SettingsSection';

const EmailTemplateBodyEditor = lazy(() => import('./billing/EmailTemplateBodyEditor'));

type SubjectKey = 'email_subject_template_single' | 'email_subject_template_multiple';
type BodyKey = 'email_body_template_single' | 'email_body_template_multiple';

const subjectKey = (kind: TemplateKind): SubjectKey => `email_subject_template_${kind}`;
const bodyKey = (kind: TemplateKind): BodyKey => `email_body_template_${kind}`;

// Says so when the stored SMTP password was sealed for another database (a
// settings file brought from another installation): it cannot be used here
// and must be entered again.
function PasswordNotice() {
  const t = useT();
  const { data } = useQuery({
    queryKey: [...queryKeys.settings.invoice(), 'smtp-password-state'],
    queryFn: () => settingsApi.getSmtpPasswordState(),
  });
  if (data !== 'unreadable') return null;
  return (
    <div className="settings-notice settings-notice--warning" role="alert">
      <TriangleAlert aria-hidden="true" />
      <p>{t('settings.email_templates.password_unreadable')}</p>
    </div>
  );
}

// The subject and body of the e-mails that carry invoices, one pair for a
// single invoice and one for several, with the placeholders the core fills
// and a preview with sample values.
export function EmailTemplatesPanel() {
  const t = useT();
  const { isLoading, isUpdating, form, change, save, guard, refusedField, fieldError, formError } = useInvoiceSettingsForm(TEMPLATE_FIELDS);
  const [kind, setKind] = useState<TemplateKind>('single');
  // A refused template of the other kind is shown with its field.
  useEffect(() => {
    if (refusedField?.endsWith('_single')) setKind('single');
    else if (refusedField?.endsWith('_multiple')) setKind('multiple');
  }, [refusedField]);
  const lastFocus = useRef<'subject' | 'body'>('body');
  const subjectRef = useRef<HTMLInputElement>(null);
  const subjectSelection = useRef<{ start: number; end: number } | null>(null);
  const bodyRef = useRef<BodyEditorHandle>(null);


  const rememberSelection = () => {
    const input = subjectRef.current;
    if (input && input.selectionStart !== null && input.selectionEnd !== null) {
      subjectSelection.current = { start: input.selectionStart, end: input.selectionEnd };
    }
  };

  const insert = (token: string) => {
    if (!form) return;
    if (lastFocus.current === 'body') {
      bodyRef.current?.insert(token);
      return;
    }
    const key = subjectKey(kind);
    const value = form[key];
    const input = subjectRef.current;
    const live =
      input && document.activeElement === input && input.selectionStart !== null && input.selectionEnd !== null
        ? { start: input.selectionStart, end: input.selectionEnd }
        : null;
    const at = live ?? subjectSelection.current ?? { start: value.length, end: value.length };
    const next = insertAt(value, at.start, at.end, token);
    change({ [key]: next.value.slice(0, SUBJECT_MAX) });
    subjectSelection.current = { start: next.caret, end: next.caret };
    requestAnimationFrame(() => {
      const field = subjectRef.current;
      if (!field) return;
      field.focus();
      field.setSelectionRange(next.caret, next.caret);
    });
  };

  const samples = templateSamples();

  return (
    <SettingsTabPanel tab="email_templates" className="stack-16 templates" title={t('settings.email_templates.title')} subtitle={t('settings.email_templates.subtitle')}>
      <div className="settings-notice settings-notice--muted">
        <Info aria-hidden="true" />
        <p>{t('settings.email_templates.portal_deposit_notice')}</p>
      </div>
      <PasswordNotice />
      {isLoading || !form ? (
        <p className="muted" aria-busy="true">
          {t('settings.smtp.loading')}
        </p>
      ) : (
        <>
          <div>
            <SegmentedControl<TemplateKind>
              size="sm"
              label={t('settings.email_templates.title')}
              value={kind}
              onChange={setKind}
              options={[
                { value: 'single', label: t('settings.smtp.templates.tab_single') },
                { value: 'multiple', label: t('settings.smtp.templates.tab_multiple') },
              ]}
            />
          </div>
          <div className="templates__columns">
            <div className="stack-16 templates__edit">
              <div className="stack-8">
                <div className="templates__chips" role="group" aria-label={t('settings.smtp.templates.insert_label')}>
                  {INSERT_CHIPS.map((chip) => (
                    <Button
                      key={chip.token}
                      type="button"
                      size="sm"
                      variant="outline"
                      // Keeps the focus (and selection) where the placeholder goes.
                      onMouseDown={(event) => event.preventDefault()}
                      onClick={() => insert(chip.token)}
                    >
                      {t(chip.label)}
                    </Button>
                  ))}
                </div>
                <p className="field-hint">{t('settings.smtp.templates.shortcuts')}</p>
              </div>
              <Field id="template-subject" label={t(`settings.smtp.templates.subject_${kind}`)} error={fieldError(subjectKey(kind))}>
                <Input
                  ref={subjectRef}
                  value={form[subjectKey(kind)]}
                  maxLength={SUBJECT_MAX}
                  onFocus={() => {
                    lastFocus.current = 'subject';
                  }}
                  onSelect={rememberSelection}
                  onKeyUp={rememberSelection}
                  onClick={rememberSelection}
                  onChange={(e) => change({ [subjectKey(kind)]: e.target.value })}
                />
              </Field>
              <Field
                label={t(`settings.smtp.templates.body_${kind}`)}
                labelId="template-body-label"
                error={fieldError(bodyKey(kind))}
                errorId="template-body-error"
              >
                <Suspense fallback={<div className="template-editor template-editor--loading" aria-busy="true" />}>
                  <EmailTemplateBodyEditor
                    key={kind}
                    ref={bodyRef}
                    label={t(`settings.smtp.templates.body_${kind}`)}
                    value={form[bodyKey(kind)]}
                    onFocus={() => {
                      lastFocus.current = 'body';
                    }}
                    onChange={(html) => change({ [bodyKey(kind)]: html })}
                  />
                </Suspense>
              </Field>
            </div>
            <aside className="templates__preview" aria-labelledby="template-preview-title">
              <h3 className="h4" id="template-preview-title">
                {t('settings.smtp.templates.preview')}
              </h3>
              <p className="templates__preview-subject">
                <strong>{t('common.label_colon', { label: t('settings.smtp.templates.preview_subject') })} </strong>
                <span data-testid="template-preview-subject">{fillTemplate(form[subjectKey(kind)], samples)}</span>
              </p>
              <div
                className="templates__preview-body"
                data-testid="template-preview-body"
                // Sanitised: only text formatting survives.
                dangerouslySetInnerHTML={{ __html: previewBodyHtml(form[bodyKey(kind)], samples) }}
              />
            </aside>
          </div>
          <FormError>{formError}</FormError>
          <div className="billing__actions">
            <Button
              type="button"
              disabled={isUpdating}
              onClick={() => void save(t('settings.email_templates.save_success'))}
            >
              {isUpdating ? t('common.saving') : t('common.save')}
            </Button>
          </div>
        </>
      )}
      <UnsavedSettingsDialog guard={guard} />
    </SettingsTabPanel>
  );
}
