import { act, fireEvent, render, screen } from '@testing-library/react';
import { Star } from 'lucide-react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '@/i18n/react';
import { FilterChip } from './filter-chip';
import { NumberField, PhoneInput, PostalCodeInput } from './input';
import { Modal } from './modal';
import { SegmentedControl } from './segmented-control';
import { StatusPill } from './status-pill';
import { toast, Toaster } from './toaster';

describe('shared components', () => {
  it('a status pill with both a dot and an icon shows the icon only', () => {
    const { container } = render(
      <StatusPill dot icon={Star} tone="success">
        Payée
      </StatusPill>,
    );
    expect(container.querySelector('svg')).not.toBeNull();
    expect(container.querySelector('[data-status-dot]')).toBeNull();
  });

  it('activating the remove control of a filter chip does not toggle it', () => {
    const onToggle = vi.fn();
    const onRemove = vi.fn();
    render(<FilterChip label="Payées" selected count={3} onToggle={onToggle} onRemove={onRemove} />);
    const remove = screen.getByRole('button', { name: 'Retirer le filtre' });
    fireEvent.click(remove);
    fireEvent.keyDown(remove, { key: 'Enter' });
    fireEvent.keyDown(remove, { key: ' ' });
    expect(onRemove).toHaveBeenCalledTimes(3);
    expect(onToggle).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: /Payées/, pressed: true })).toBeInTheDocument();
  });

  it.each([
    ['40', [12]],
    ['-3', [0]],
    ['7', [7]],
    ['', []],
  ])('a number field from 0 to 12 given %j reports %j', (typed, reported) => {
    const onValueChange = vi.fn();
    render(<NumberField aria-label="n" value={5} min={0} max={12} onValueChange={onValueChange} />);
    fireEvent.change(screen.getByLabelText('n'), { target: { value: typed } });
    expect(onValueChange.mock.calls.map((c) => c[0])).toEqual(reported);
  });

  it('a phone field keeps digits, +, blanks, parentheses, dots and hyphens', () => {
    const onValueChange = vi.fn();
    render(<PhoneInput id="phone" value="" onValueChange={onValueChange} />);
    fireEvent.change(screen.getByTestId('phone-input'), { target: { value: '+33 (0)6.12-34 abc' } });
    expect(onValueChange).toHaveBeenCalledWith('+33 (0)6.12-34 ');
  });

  it('a postal-code field keeps the first five digits', () => {
    const onValueChange = vi.fn();
    render(<PostalCodeInput id="cp" value="" onValueChange={onValueChange} />);
    fireEvent.change(screen.getByTestId('cp-input'), { target: { value: '75a0123' } });
    expect(onValueChange).toHaveBeenCalledWith('75012');
  });

  it('a modal without description still has an accessible description', () => {
    render(
      <I18nProvider>
        <Modal isOpen title="Titre" onClose={() => {}}>
          contenu
        </Modal>
      </I18nProvider>,
    );
    expect(screen.getByRole('dialog')).toHaveAccessibleDescription('Dialog content');
  });

  it('the segmented control moves with the arrow keys, wrapping and skipping disabled options', () => {
    function Harness() {
      const [value, setValue] = useState('a');
      return (
        <SegmentedControl
          label="choix"
          value={value}
          onChange={setValue}
          options={[
            { value: 'a', label: 'A' },
            { value: 'b', label: 'B', disabled: true },
            { value: 'c', label: 'C' },
          ]}
        />
      );
    }
    render(<Harness />);
    fireEvent.keyDown(screen.getByRole('radio', { name: 'A' }), { key: 'ArrowRight' });
    expect(screen.getByRole('radio', { name: 'C' })).toBeChecked();
    expect(screen.getByRole('radio', { name: 'C' })).toHaveFocus();
    fireEvent.keyDown(screen.getByRole('radio', { name: 'C' }), { key: 'ArrowRight' });
    expect(screen.getByRole('radio', { name: 'A' })).toBeChecked();
    fireEvent.keyDown(screen.getByRole('radio', { name: 'A' }), { key: 'End' });
    expect(screen.getByRole('radio', { name: 'C' })).toHaveAttribute('tabindex', '0');
    expect(screen.getByRole('radio', { name: 'A' })).toHaveAttribute('tabindex', '-1');
  });

  it('two toasts with the same id leave one toast', async () => {
    render(<Toaster />);
    await act(async () => {
      toast.success('Préférence enregistrée', { id: 'settings-general-saved' });
      toast.success('Préférence enregistrée', { id: 'settings-general-saved' });
    });
    expect(await screen.findAllByText('Préférence enregistrée')).toHaveLength(1);
  });
});
