import { Toaster as Sonner } from 'sonner';

export { toast } from 'sonner';

// The one toast area: bottom right, light, three visible, four seconds each.
// A toast given an id replaces the visible toast with that id. Toasts use the
// interface's own type face rather than the library's system stack.
export function Toaster() {
  return (
    <Sonner
      position="bottom-right"
      theme="light"
      visibleToasts={3}
      duration={4000}
      richColors
      closeButton={false}
      style={{ fontFamily: 'var(--font-body)' }}
    />
  );
}
