import { Slot } from '@radix-ui/react-slot';
import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { cn } from '@/lib/cn';

export type ButtonVariant = 'default' | 'destructive' | 'outline' | 'secondary' | 'ghost' | 'link';
export type ButtonSize = 'default' | 'sm' | 'lg' | 'icon';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  // Gives the styling to the single child element (a link) instead.
  asChild?: boolean;
  block?: boolean;
  // Disabled, yet kept in the focus order (announced as unavailable, its
  // clicks and keys doing nothing): for a button a dialog gives the focus
  // back to while the action it opened has made it unavailable.
  focusableWhenDisabled?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'default', size = 'default', asChild = false, block = false, focusableWhenDisabled = false, className, type, ...props },
  ref,
) {
  const classes = cn('btn', `btn--${variant}`, size !== 'default' && `btn--${size}`, block && 'btn--block', className);
  if (asChild) return <Slot ref={ref} className={classes} {...props} />;
  if (focusableWhenDisabled && props.disabled) {
    const { disabled: _disabled, onClick: _onClick, ...rest } = props;
    return <button ref={ref} type={type ?? 'button'} className={classes} aria-disabled="true" {...rest} />;
  }
  return <button ref={ref} type={type ?? 'button'} className={classes} {...props} />;
});
