import { describe, expect, it } from 'vitest';
import { orderedHours } from './GeneralSettingsPanel';

describe('orderedHours', () => {
  it.each([
    [{ startHour: 8, endHour: 20 }, 'start', 20, { startHour: 20, endHour: 21 }],
    [{ startHour: 8, endHour: 20 }, 'start', 23, { startHour: 23, endHour: 24 }],
    [{ startHour: 8, endHour: 20 }, 'start', 9, { startHour: 9, endHour: 20 }],
    [{ startHour: 7, endHour: 20 }, 'end', 1, { startHour: 0, endHour: 1 }],
    [{ startHour: 7, endHour: 20 }, 'end', 7, { startHour: 6, endHour: 7 }],
    [{ startHour: 7, endHour: 20 }, 'end', 18, { startHour: 7, endHour: 18 }],
  ] as const)('%o with the %s hour set to %i gives %o', (prefs, which, hour, expected) => {
    expect(orderedHours(prefs, which, hour)).toEqual(expected);
  });
});
