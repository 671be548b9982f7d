import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { StartPage } from './StartPage';

describe('StartPage', () => {
  it('names the product in the page heading and labels its card with it', () => {
    render(<StartPage />);

    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading).toHaveTextContent('Tolvarin');
    expect(screen.getByRole('region', { name: 'Tolvarin' })).toContainElement(heading);
    expect(screen.getByRole('status')).toHaveTextContent('L’interface est en préparation.');
  });
});
