import type { ReactNode } from 'react';
import { Modal } from '@/components/ui';
import { ImportProcessingStep, ImportStepper } from './ImportParts';

export interface ImportWizardStep<Id extends string> {
  id: Id;
  // Its name in the step indicator; a step without one (the result) is not
  // counted there.
  label?: string;
  // Shown without the step indicator (the choice of source that opens it).
  bare?: boolean;
  body: ReactNode;
  footer?: ReactNode;
}

// The processing step: the indicator at "import", the core at work and no
// way out until it answers.
export function processingStep<Id extends string>(id: Id, label: string): ImportWizardStep<Id> {
  return { id, label, body: <ImportProcessingStep /> };
}

// The side sheet both import wizards fill: the step indicator over the
// current step's body, and that step's footer.
export function ImportWizardFrame<Id extends string>({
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
  const labelled = steps.filter((step) => step.label !== undefined);
  const step = steps.find((s) => s.id === current);
  const index = labelled.findIndex((s) => s.id === current);
  const withIndicator = step !== undefined && index >= 0 && !step.bare;
  return (
    <Modal variant="sheet" isOpen title={title} onClose={onClose} footer={step?.footer ?? null}>
      {withIndicator ? (
        <div className="stack-16">
          <ImportStepper steps={labelled.map((s) => s.label!)} current={index} />
          {step.body}
        </div>
      ) : (
        step?.body
      )}
    </Modal>
  );
}
