import { cloneElement, isValidElement, type ReactElement, type ReactNode } from 'react';
import { cn } from '@/lib/cn';

// What a field gives its control: the id its label points at, the line under
// it that describes it, and whether that line says the value is wrong.
export interface FieldControlProps {
  id: string;
  'aria-describedby'?: string;
  'aria-invalid'?: boolean;
}

// How an error line reads: announced and marking the control invalid
// (`alert`), the same in the warning colour (`warning`), or a rule shown
// while typing, in the destructive colour but neither announced nor marking
// the control (`quiet`).
export type FieldErrorKind = 'alert' | 'warning' | 'quiet';

export interface FieldProps {
  // The control's id. Without one the label names what follows (a segmented
  // control, a group of fields, a read-only value) and is not a <label>.
  id?: string;
  label: ReactNode;
  // The id of a label that is not a <label>, for an aria-labelledby.
  labelId?: string;
  // Beside the label and outside it (a help button).
  labelAside?: ReactNode;
  hint?: ReactNode;
  hintId?: string;
  // Shown in place of the hint.
  error?: ReactNode;
  errorId?: string;
  errorKind?: FieldErrorKind;
  className?: string;
  // Under the hint or the error (a link that belongs to the field).
  after?: ReactNode;
  // The control, given the field's wiring: one element, or a function for a
  // control wrapped in other markup.
  children: ReactElement<Partial<FieldControlProps>> | ((control: FieldControlProps) => ReactNode);
}

const ERROR_CLASS: Record<FieldErrorKind, string> = { alert: 'field-error', warning: 'field-warning', quiet: 'field-error' };

// One form field: its label, its control, then either its error or its hint,
// that line tied to the control as its description.
export function Field({
  id,
  label,
  labelId,
  labelAside,
  hint,
  hintId,
  error,
  errorId,
  errorKind = 'alert',
  className,
  after,
  children,
}: FieldProps) {
  const hasError = error != null && error !== false;
  const hasHint = !hasError && hint != null && hint !== false;
  const named = (given: string | undefined, suffix: string) => given ?? (id === undefined ? undefined : `${id}-${suffix}`);
  const messageId = hasError ? named(errorId, 'error') : hasHint ? named(hintId, 'hint') : undefined;
  const control: FieldControlProps = {
    id: id ?? '',
    'aria-describedby': messageId,
    'aria-invalid': hasError && errorKind !== 'quiet' ? true : undefined,
  };

  let body: ReactNode;
  if (typeof children === 'function') body = children(control);
  else if (id === undefined || !isValidElement(children)) body = children;
  else {
    // The control's own description (a note elsewhere on the screen) comes
    // first; its own verdict on validity wins.
    const own = children.props;
    body = cloneElement(children, {
      id,
      'aria-describedby': [own['aria-describedby'], messageId].filter(Boolean).join(' ') || undefined,
      'aria-invalid': own['aria-invalid'] ?? control['aria-invalid'],
    });
  }

  const labelElement =
    id === undefined ? (
      <span className="label" id={labelId}>
        {label}
      </span>
    ) : (
      <label className="label" htmlFor={id} id={labelId}>
        {label}
      </label>
    );

  return (
    <div className={cn('field', className)}>
      {labelAside ? (
        <span className="field__label-row">
          {labelElement}
          {labelAside}
        </span>
      ) : (
        labelElement
      )}
      {body}
      {hasError ? (
        <p id={messageId} className={ERROR_CLASS[errorKind]} role={errorKind === 'quiet' ? undefined : 'alert'}>
          {error}
        </p>
      ) : hasHint ? (
        <p id={messageId} className="field-hint">
          {hint}
        </p>
      ) : null}
      {after}
    </div>
  );
}

// A form's own error line, announced; nothing while there is none.
export function FormError({ id, children }: { id?: string; children: ReactNode }) {
  if (children == null || children === false || children === '') return null;
  return (
    <p className="field-error" role="alert" id={id}>
      {children}
    </p>
  );
}
