import type { ReactNode } from 'react';
import { Button, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { ImportProcessingStep, ImportStepper, WizardActions } from './ImportParts';

// The steps an import goes through; a wizard takes those it needs, in this
// order.
export type ImportStepId = 'picker' | 'upload' | 'options' | 'conflicts' | 'processing' | 'result';

// Each step's name in the step indicator. The result is not counted there,
// and the choice of source is counted but shown without the indicator.
const INDICATOR_LABELS: Partial<Record<ImportStepId, string>> = {
  picker: 'imports.stepper.source',
  upload: 'imports.stepper.file',
  options: 'imports.stepper.options',
  conflicts: 'imports.stepper.conflicts',
  processing: 'imports.stepper.run',
};

// A step's body and its footer: back, cancel (which closes the wizard), then
// the step's own action. A step with none of them has no footer.
export interface ImportWizardStep<Id extends ImportStepId> {
  id: Id;
  body: ReactNode;
  onPrev?: () => void;
  prevDisabled?: boolean;
  cancel?: boolean;
  action?: ReactNode;
}

// The two steps that end every import: the core at work (no way out until it
// answers), then its outcome with one button that closes the wizard.
export function finalSteps(result: ReactNode, closeLabel: string, onClose: () => void): ImportWizardStep<'processing' | 'result'>[] {
  return [
    { id: 'processing', body: <ImportProcessingStep /> },
    { id: 'result', body: result, action: <Button onClick={onClose}>{closeLabel}</Button> },
  ];
}

// The side sheet both import wizards fill: the step indicator over the
// current step's body, and that step's footer.
export function ImportWizardFrame<Id extends ImportStepId>({
  title,
  steps,
  current,
  onClose,
}: {
  title: string;
  steps: readonly ImportWizardStep<Id>[];
  current: Id;
  onClose: () => void;
}) {
  const t = useT();
  const counted = steps.flatMap((step) => (INDICATOR_LABELS[step.id] ? [step.id] : []));
  const step = steps.find((s) => s.id === current);
  const index = counted.indexOf(current);
  const footer =
    step && (step.onPrev || step.cancel || step.action) ? (
      <WizardActions onPrev={step.onPrev} prevDisabled={step.prevDisabled} onCancel={step.cancel ? onClose : undefined}>
        {step.action}
      </WizardActions>
    ) : null;
  return (
    <Modal variant="sheet" isOpen title={title} onClose={onClose} footer={footer}>
      {index >= 0 && current !== 'picker' ? (
        <div className="stack-16">
          <ImportStepper steps={counted.map((id) => t(INDICATOR_LABELS[id]!))} current={index} />
          {step?.body}
        </div>
      ) : (
        step?.body
      )}
    </Modal>
  );
}
