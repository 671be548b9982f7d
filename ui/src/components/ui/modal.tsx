import * as Dialog from '@radix-ui/react-dialog';
import { Loader2, X } from 'lucide-react';
import type { FormEvent, ReactNode } from 'react';
import { cn } from '@/lib/cn';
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
}: ModalProps) {
  const block = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  const body = (
    <>
      <div className="modal__body">{children}</div>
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
          onEscapeKeyDown={block}
          onPointerDownOutside={block}
          onInteractOutside={block}
        >
          <div className="modal__header">
            <Dialog.Title className="modal__title">{title}</Dialog.Title>
            {description ? (
              <Dialog.Description className="modal__description">{description}</Dialog.Description>
            ) : (
              <Dialog.Description className="sr-only">{variant === 'sheet' ? 'Dialog' : 'Dialog content'}</Dialog.Description>
            )}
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
            <Dialog.Close className="modal__close" aria-label="Close">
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
