import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { saveWizardTariff, StepRefusal, type TariffDraft } from './tariffDraft';

afterEach(() => setTransport(undefined));

// A core that keeps its tariffs, refusing a duplicate as the
// real one does.
function practice() {
  const tariffs: Record<string, unknown>[] = [];
  const core = installFakeCore({
    list_tariffs: () => tariffs,
    create_tariff: ({ input }) => {
      const i = input as Record<string, unknown>;
      if (tariffs.some((t) => t.label === i.label && t.amount_minor === i.amount_minor)) {
        throw refusal({ ValidationError: '[label_amount] a tariff with the same label and amount already exists' });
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
  return { core, tariffs };
}

const draft = (amount: string, createdId?: number): TariffDraft => ({ label: ' Séance ', amount, currency: 'EUR', createdId });

describe('saveWizardTariff', () => {
  it('creates the default tariff once in a run, then changes that one tariff', async () => {
    const { core, tariffs } = practice();
    const id = await saveWizardTariff(draft('60'));
    expect(await saveWizardTariff(draft('60', id))).toBe(id);
    await saveWizardTariff(draft('75', id));
    expect(core.callsOf('create_tariff')).toHaveLength(1);
    expect(core.callsOf('update_tariff')).toHaveLength(1);
    expect(tariffs).toEqual([expect.objectContaining({ label: 'Séance', amount_minor: 7500, is_default: true, id: 10 })]);
  });

  it('creates a new one in a new run, leaving the tariffs in use as they are', async () => {
    const { core, tariffs } = practice();
    await saveWizardTariff(draft('60'));
    await saveWizardTariff({ ...draft('60'), label: 'Séance longue' });
    expect(core.callsOf('update_tariff')).toEqual([]);
    expect(tariffs.map((t) => t.label)).toEqual(['Séance', 'Séance longue']);
  });

  it("refuses a duplicate with the reason in the interface's words", async () => {
    practice();
    await saveWizardTariff(draft('60'));
    await expect(saveWizardTariff(draft('60'))).rejects.toThrow(new StepRefusal('Un tarif avec ce libellé et ce montant existe déjà.'));
  });
});
