import { useState, type CSSProperties } from 'react';
import { Button, DialogActions, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { answerSurvey, dismissSurvey, surveyStore, type Survey, type SurveyQuestion } from './analytics';
import './telemetry.css';

type Answer = number | number[] | null;

function QuestionField({ question, index, answer, onAnswer }: { question: SurveyQuestion; index: number; answer: Answer; onAnswer: (answer: Answer) => void }) {
  const t = useT();
  const name = `survey-question-${index}`;
  if (question.type === 'rating') {
    const scale = question.scale ?? 5;
    return (
      <fieldset className="survey__question">
        <legend>{question.question}</legend>
        {question.description ? <p className="muted caption">{question.description}</p> : null}
        <div className="survey__scale" style={{ '--survey-scale': scale } as CSSProperties}>
          {Array.from({ length: scale }, (_, i) => i + 1).map((value) => (
            <button
              key={value}
              type="button"
              className="survey__rate"
              aria-pressed={answer === value}
              aria-label={t('telemetry.survey.rating', { value, scale })}
              onClick={() => onAnswer(value)}
            >
              {value}
            </button>
          ))}
        </div>
        {question.lowerBoundLabel || question.upperBoundLabel ? (
          <div className="survey__scale-bounds">
            <span>{question.lowerBoundLabel}</span>
            <span>{question.upperBoundLabel}</span>
          </div>
        ) : null}
      </fieldset>
    );
  }
  const multiple = question.type === 'multiple_choice';
  const chosen = Array.isArray(answer) ? answer : answer === null ? [] : [answer];
  return (
    <fieldset className="survey__question">
      <legend>{question.question}</legend>
      {question.description ? <p className="muted caption">{question.description}</p> : null}
      {(question.choices ?? []).map((choice, position) => (
        <label key={position} className="survey__choice">
          <input
            type={multiple ? 'checkbox' : 'radio'}
            name={name}
            checked={chosen.includes(position)}
            onChange={(event) => {
              if (!multiple) onAnswer(position);
              else onAnswer(event.target.checked ? [...chosen, position].sort((a, b) => a - b) : chosen.filter((p) => p !== position));
            }}
          />
          <span>{choice}</span>
        </label>
      ))}
    </fieldset>
  );
}

function SurveyForm({ survey }: { survey: Survey }) {
  const t = useT();
  const [answers, setAnswers] = useState<Answer[]>(() => survey.questions.map(() => null));
  const answered = answers.some((a) => a !== null && (!Array.isArray(a) || a.length > 0));
  return (
    <Modal
      isOpen
      onClose={() => dismissSurvey(survey)}
      size="md"
      title={survey.name || t('telemetry.survey.title')}
      description={t('telemetry.survey.description')}
      footer={
        <DialogActions
          actions={
            <>
              <Button variant="outline" onClick={() => dismissSurvey(survey)}>
                {t('telemetry.survey.dismiss')}
              </Button>
              <Button onClick={() => answerSurvey(survey, answers)} disabled={!answered}>
                {t('telemetry.survey.submit')}
              </Button>
            </>
          }
        />
      }
    >
      <div className="stack-24">
        {survey.questions.map((question, index) => (
          <QuestionField
            key={index}
            question={question}
            index={index}
            answer={answers[index] ?? null}
            onAnswer={(answer) => setAnswers((previous) => previous.map((a, i) => (i === index ? answer : a)))}
          />
        ))}
      </div>
    </Modal>
  );
}

// The survey the analytics service asked to show, if any. Questions are
// answered by choosing, never by typing.
export function SurveyDialog({ enabled }: { enabled: boolean }) {
  const survey = surveyStore((s) => s.survey);
  if (!enabled || !survey) return null;
  return <SurveyForm key={survey.id} survey={survey} />;
}
