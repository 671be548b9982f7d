import * as Dialog from '@radix-ui/react-dialog';
import { Loader2, X } from 'lucide-react';
import { useLayoutEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { cn } from '@/lib/cn';
import { useKeyboardScrollable } from '@/lib/useKeyboardScrollable';
import { useT } from '@/i18n/react';
import { Button } from './button';

export interface ModalProps {
  title: ReactNode;
  description?: ReactNode;
  isOpen: boolean;
  onClose: () => void;
  children?: ReactNode;
  size?: 'sm' | 'md' | 'lg' | 'xl';
  footer?: ReactNode;
  asForm?: boolean;
  onSubmit?: (event: FormEvent<HTMLFormElement>) => void;
  scrollable?: boolean;
  variant?: 'dialog' | 'sheet';
  hideClose?: boolean;
  // Gate dialogs ignore Escape and clicks outside altogether.
  dismissible?: boolean;
  className?: string;
  // Extra content placed between the header and the body (a logo).
  headerExtra?: ReactNode;
  // Where the focus goes when the dialog closes and the element that had it
  // before is gone (a menu item that opened it, for example).
  returnFocus?: () => HTMLElement | null | undefined;
  // The dialog's first focus (by default its first control); a caller that
  // places it itself prevents the event.
  onOpenAutoFocus?: (event: Event) => void;
}

// How many frames a closed dialog waits for its opener before it settles for
// the first field of the dialog still open.
const OPENER_FRAMES = 10;

const FOCUSABLE_FIELD = 'input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled])';
const FOCUSABLE = `${FOCUSABLE_FIELD}, button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])`;

// An element that can take the focus back: still in the page, not inside an
// inert or hidden part of it.
function canTakeFocus(element: Element | null | undefined): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected || element === document.body) return false;
  if (element.closest('[inert], [aria-hidden="true"]')) return false;
  return !(element as HTMLInputElement).disabled;
}

// What opened a dialog: the focused element, or, for an item of a menu (gone
// with its menu once chosen), the button the menu belongs to.
function openerOf(active: Element | null): Element | null {
  const menu = active?.closest('[role="menu"]');
  const trigger = menu?.getAttribute('aria-labelledby');
  return (trigger ? document.getElementById(trigger) : null) ?? active;
}

// The field the practitioner needs next once a dialog is gone: the first
// field (else control) of the dialog still open on top.
function nextDialogField(): HTMLElement | null {
  const open = [...document.querySelectorAll<HTMLElement>('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]')];
  const top = open.at(-1);
  if (!top) return null;
  return top.querySelector<HTMLElement>(FOCUSABLE_FIELD) ?? top.querySelector<HTMLElement>(FOCUSABLE);
}

// An Escape meant for an open list inside the dialog (a combo box) closes
// that list, not the dialog.
function isForOpenList(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && target.getAttribute('aria-expanded') === 'true' && target.getAttribute('role') === 'combobox';
}

const stayOpen = () => {};

// A gate dialog (account sign-in, start gate, first-run restore, first-run
// wizard): always open while shown, with no close control, deaf to Escape
// and to clicks outside.
export function GateDialog(props: Omit<ModalProps, 'isOpen' | 'onClose' | 'dismissible' | 'hideClose'>) {
  return <Modal {...props} isOpen onClose={stayOpen} dismissible={false} hideClose />;
}

export function Modal({
  title,
  description,
  isOpen,
  onClose,
  children,
  size = 'md',
  footer,
  asForm = false,
  onSubmit,
  scrollable = true,
  variant = 'dialog',
  hideClose = false,
  dismissible = true,
  className,
  headerExtra,
  returnFocus,
  onOpenAutoFocus,
}: ModalProps) {
  const t = useT();
  const block = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  // The element that had the focus when the dialog opened (read before the
  // dialog moves the focus into itself).
  const opener = useRef<Element | null>(null);
  useLayoutEffect(() => {
    if (isOpen) opener.current = openerOf(document.activeElement);
  }, [isOpen]);
  const restoreFocus = (event: Event) => {
    event.preventDefault();
    const opened = opener.current;
    opener.current = null;
    // A menu still closing, or the dialog under this one, keeps its part of
    // the page hidden for a moment: the focus then goes back to the opener
    // once it can, unless something took it since. Only an opener that does
    // not come back gives way to the first field of the dialog left open.
    let frames = 0;
    const attempt = () => {
      if (frames > 0 && document.activeElement && document.activeElement !== document.body) return;
      const candidates = frames < OPENER_FRAMES ? [opened, returnFocus?.()] : [opened, returnFocus?.(), nextDialogField()];
      const target = candidates.find(canTakeFocus);
      if (target) target.focus();
      else if (++frames < 30) requestAnimationFrame(attempt);
    };
    attempt();
  };
  // The body scrolls inside a dialog or a sheet.
  const [bodyElement, setBodyElement] = useState<HTMLDivElement | null>(null);
  useKeyboardScrollable(bodyElement, isOpen && (scrollable || variant === 'sheet'));
  const body = (
    <>
      <div className="modal__body" ref={setBodyElement}>
        {children}
      </div>
      {footer ? <div className="modal__footer">{footer}</div> : null}
    </>
  );
  return (
    <Dialog.Root
      open={isOpen}
      onOpenChange={(open) => {
        if (!open && dismissible) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="modal-overlay" />
        <Dialog.Content
          className={cn(
            'modal',
            variant === 'sheet' ? 'modal--sheet' : `modal--${size}`,
            scrollable ? 'modal--scrollable' : 'modal--page-scroll',
            className,
          )}
          onEscapeKeyDown={(event) => {
            if (isForOpenList(event.target)) event.preventDefault();
            else block(event);
          }}
          onPointerDownOutside={block}
          onInteractOutside={block}
          onOpenAutoFocus={onOpenAutoFocus}
          onCloseAutoFocus={restoreFocus}
        >
          <div className="modal__header">
            <Dialog.Title className="modal__title">{title}</Dialog.Title>
            {description ? <Dialog.Description className="modal__description">{description}</Dialog.Description> : null}
          </div>
          {headerExtra}
          {asForm ? (
            <form
              className="modal__form"
              noValidate
              onSubmit={(event) => {
                event.preventDefault();
                onSubmit?.(event);
              }}
            >
              {body}
            </form>
          ) : (
            body
          )}
          {!hideClose ? (
            // While a dialog may not be dismissed (a save runs) its corner
            // button does nothing either.
            <Dialog.Close className="modal__close" aria-label={t('common.close')} disabled={!dismissible}>
              <X width={16} height={16} aria-hidden="true" />
            </Dialog.Close>
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface DialogActionsProps {
  cancelLabel?: string;
  confirmLabel?: string;
  onCancel?: () => void;
  onConfirm?: () => void;
  variant?: 'default' | 'destructive';
  isSubmitting?: boolean;
  confirmType?: 'button' | 'submit';
  actions?: ReactNode;
}

export function DialogActions({
  cancelLabel,
  confirmLabel,
  onCancel,
  onConfirm,
  variant = 'default',
  isSubmitting = false,
  confirmType = 'button',
  actions,
}: DialogActionsProps) {
  const t = useT();
  return (
    <div className="dialog-actions">
      {actions ?? (
        <>
          <Button variant="outline" onClick={onCancel} disabled={isSubmitting}>
            {cancelLabel ?? t('common.cancel')}
          </Button>
          <Button
            variant={variant === 'destructive' ? 'destructive' : 'default'}
            type={confirmType}
            onClick={confirmType === 'button' ? onConfirm : undefined}
            disabled={isSubmitting}
            aria-busy={isSubmitting || undefined}
          >
            {isSubmitting ? <Loader2 className="spin" aria-hidden="true" /> : null}
            {confirmLabel ?? t('common.confirm')}
          </Button>
        </>
      )}
    </div>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
  variant?: 'default' | 'destructive';
  isConfirming?: boolean;
}

export function ConfirmDialog({ open, title, description, confirmLabel, cancelLabel, onConfirm, onCancel, variant, isConfirming }: ConfirmDialogProps) {
  return (
    <Modal
      isOpen={open}
      onClose={onCancel}
      title={title}
      description={description}
      size="sm"
      footer={
        <DialogActions
          confirmLabel={confirmLabel}
          cancelLabel={cancelLabel}
          onConfirm={onConfirm}
          onCancel={onCancel}
          variant={variant}
          isSubmitting={isConfirming}
        />
      }
    />
  );
}
