import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { ONBOARDING_TARIFF_KEY, saveWizardTariff, type TariffDraft } from './tariffDraft';

afterEach(() => setTransport(undefined));

// A core that keeps its tariffs and settings, refusing a duplicate as the
// real one does.
function practice() {
  const settings = new Map<string, string>();
  const tariffs: Record<string, unknown>[] = [];
  const core = installFakeCore({
    get_app_setting: ({ key }) => settings.get(key as string) ?? null,
    set_app_setting: ({ key, value }) => void settings.set(key as string, value as string),
    list_tariffs: () => tariffs,
    create_tariff: ({ input }) => {
      const i = input as Record<string, unknown>;
      if (tariffs.some((t) => t.label === i.label && t.amount_minor === i.amount_minor)) {
        throw refusal({ ValidationError: '[tariff] A tariff with this label and amount already exists' });
      }
      const row = { ...i, id: tariffs.length + 10 };
      tariffs.push(row);
      return row;
    },
    update_tariff: ({ input }) => {
      const i = input as Record<string, unknown>;
      const at = tariffs.findIndex((t) => t.id === i.id);
      tariffs[at] = { ...tariffs[at], ...i };
      return tariffs[at];
    },
  });
  return { core, settings, tariffs };
}

const draft = (amount: string): TariffDraft => ({ label: ' Séance ', amount, currency: 'EUR' });

describe('saveWizardTariff', () => {
  it('creates the default tariff once, then changes that one tariff', async () => {
    const { core, settings, tariffs } = practice();
    await saveWizardTariff(draft('60'));
    await saveWizardTariff(draft('60'));
    await saveWizardTariff(draft('75'));
    expect(core.callsOf('create_tariff')).toHaveLength(1);
    expect(core.callsOf('update_tariff')).toHaveLength(1);
    expect(tariffs).toEqual([expect.objectContaining({ label: 'Séance', amount_minor: 7500, is_default: true, id: 10 })]);
    expect(settings.get(ONBOARDING_TARIFF_KEY)).toBe('10');
  });

  it('creates a new one when the tariff it made was deleted since', async () => {
    const { core, tariffs } = practice();
    await saveWizardTariff(draft('60'));
    tariffs.splice(0, 1);
    await saveWizardTariff(draft('65'));
    expect(core.callsOf('create_tariff')).toHaveLength(2);
    expect(tariffs).toHaveLength(1);
  });
});
