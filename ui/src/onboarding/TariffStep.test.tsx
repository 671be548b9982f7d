import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '@/i18n/react';
import { TariffStep } from './steps';

describe("the wizard's tariff step", () => {
  it('says the amount limit of the amount field itself', () => {
    render(
      <I18nProvider>
        <TariffStep
          onValidityChange={vi.fn()}
          tariffDraft={{ label: 'Séance', amount: '1500', currency: 'EUR' }}
          onDraftChange={vi.fn()}
          registerNext={vi.fn()}
        />
      </I18nProvider>,
    );
    const amount = screen.getByRole('textbox', { name: /Montant/ });
    expect(amount).toHaveAttribute('aria-invalid', 'true');
    expect(amount).toHaveAccessibleDescription('Le montant doit être inférieur ou égal à 1000 EUR.');
  });
});
