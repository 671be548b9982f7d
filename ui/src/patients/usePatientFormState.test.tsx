import { render } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { describe, expect, it } from 'vitest';
import type { Patient } from './types';
import { usePatientFormState } from './usePatientFormState';

const RECORD = { id: 3, first_name: 'Éva', last_name: 'COLIN', mutuelle_sessions: 0 } as Patient;

// Notes the first name of each form the page showed (each commit).
function ShownNames({ record, shown }: { record: Patient | null; shown: string[] }) {
  const state = usePatientFormState('3', record);
  useLayoutEffect(() => {
    shown.push(state.fieldValue('firstName'));
  });
  return null;
}

describe('the edit form', () => {
  // A submit in the moment between the two would send the empty form.
  it('is never shown empty once the record is there', () => {
    const shown: string[] = [];
    const { rerender } = render(<ShownNames record={null} shown={shown} />);
    rerender(<ShownNames record={RECORD} shown={shown} />);
    expect(shown).toEqual(['', 'Éva']);
  });

  it('takes the record once: a later read keeps what was typed', () => {
    const shown: string[] = [];
    const { rerender } = render(<ShownNames record={RECORD} shown={shown} />);
    rerender(<ShownNames record={{ ...RECORD, first_name: 'Eve' }} shown={shown} />);
    expect(shown).toEqual(['Éva', 'Éva']);
  });
});
