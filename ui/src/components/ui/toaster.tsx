import { Toaster as Sonner } from 'sonner';

export { toast } from 'sonner';

// The one toast area: light, three visible, four seconds each. It sits at
// the top, in the middle of the top bar, where no action lies (a corner
// would cover the buttons that end forms and dialogs there). A toast given
// an id replaces the visible toast with that id. Toasts use the interface's
// own type face rather than the library's system stack.
export function Toaster() {
  return (
    <Sonner
      position="top-center"
      offset={{ top: 8 }}
      mobileOffset={{ top: 8 }}
      theme="light"
      visibleToasts={3}
      duration={4000}
      richColors
      closeButton={false}
      style={{ fontFamily: 'var(--font-body)' }}
    />
  );
}
