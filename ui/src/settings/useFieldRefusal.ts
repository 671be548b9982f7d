import { useCallback, useState } from 'react';
import { useT } from '@/i18n/react';
import type { SettingsRefusal } from './settingsRefusals';

// The core's last refusal of a form's save, said at the field it names (or at
// the form when it names none) until that field changes or the form is saved
// again.
export function useFieldRefusal<Field extends string>() {
  const t = useT();
  const [refusal, setRefusal] = useState<SettingsRefusal<Field> | null>(null);
  // Called with what changed in the form.
  const forgetChanged = useCallback(
    (changed: object) => setRefusal((r) => (r?.field && Object.hasOwn(changed, r.field) ? null : r)),
    [],
  );
  const text = refusal ? t(refusal.message.key, refusal.message.values) : null;
  const atField = (field: Field) => (refusal?.field === field ? text : null);
  return { refusal, setRefusal, forgetChanged, text, atField };
}
