import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Star } from 'lucide-react';
import { useEffect, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '@/i18n/i18n';
import { I18nProvider } from '@/i18n/react';
import { DateField } from './date-field';
import { Field, type FieldErrorKind } from './field';
import { FilterChip } from './filter-chip';
import { Input, NumberField, PhoneInput, PostalCodeInput } from './input';
import { Modal } from './modal';
import { SegmentedControl } from './segmented-control';
import { StatusPill } from './status-pill';
import { toast, Toaster } from './toaster';

// A number field whose owner keeps the reported value, as a form does.
function ControlledNumber({ label, initial, min, max, onValueChange }: { label: string; initial: number; min: number; max: number; onValueChange: (n: number) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <NumberField
      aria-label={label}
      value={value}
      min={min}
      max={max}
      onValueChange={(n) => {
        setValue(n);
        onValueChange(n);
      }}
    />
  );
}

describe('a form field', () => {
  it.each<[string, { hint?: string; error?: string; errorKind?: FieldErrorKind }, string, boolean, boolean]>([
    ['a hint', { hint: 'Visible on invoices.' }, 'Visible on invoices.', false, false],
    ['an error, in place of the hint', { hint: 'Visible on invoices.', error: 'Required.' }, 'Required.', true, true],
    ['a warning', { error: 'Other currency.', errorKind: 'warning' }, 'Other currency.', true, true],
    ['a rule shown while typing', { error: 'At least 16 characters.', errorKind: 'quiet' }, 'At least 16 characters.', false, false],
    ['nothing under it', {}, '', false, false],
  ])('with %s, names its control and describes it with that line', (_case, lines, description, invalid, announced) => {
    render(
      <Field id="name" label="Name" {...lines}>
        <Input />
      </Field>,
    );
    const control = screen.getByRole('textbox', { name: 'Name' });
    expect(control).toHaveAccessibleDescription(description);
    expect(control.getAttribute('aria-invalid') === 'true').toBe(invalid);
    expect(screen.queryByRole('alert') !== null).toBe(announced);
    if (lines.error) expect(screen.queryByText(lines.hint ?? '-')).toBeNull();
  });

  it("keeps the control's own description first and gives a wrapped control its wiring", () => {
    render(
      <>
        <Field id="next" label="Next number" hint="From 1.">
          <Input aria-describedby="legal" />
        </Field>
        <p id="legal">Numbers are never reused.</p>
        <Field id="folder" label="Folder" hint="Typed here.">
          {(control) => (
            <div>
              <Input id={control.id} />
              <button type="button" aria-describedby={control['aria-describedby']}>
                Choose
              </button>
            </div>
          )}
        </Field>
      </>,
    );
    expect(screen.getByRole('textbox', { name: 'Next number' })).toHaveAccessibleDescription('Numbers are never reused. From 1.');
    expect(screen.getByRole('textbox', { name: 'Folder' })).toHaveAccessibleDescription('');
    expect(screen.getByRole('button', { name: 'Choose' })).toHaveAccessibleDescription('Typed here.');
  });
});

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

  // A sheet's body 900 px high in 400 px of room.
  it.each([
    ['only text', null, '0'],
    ['a box to tick', <input key="box" type="checkbox" aria-label="Marquer payée" />, null],
  ])('a sheet whose body scrolls with %s is reachable from the keyboard', (_content, field, tabindex) => {
    const high = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('modal__body') ? 900 : 0;
    });
    const room = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('modal__body') ? 400 : 0;
    });
    try {
      render(
        <I18nProvider>
          <Modal isOpen onClose={() => {}} title="Séances à facturer" variant="sheet">
            <p>Alice MARTIN — 01/03/2026 10:00</p>
            {field}
          </Modal>
        </I18nProvider>,
      );
      expect(document.querySelector('.modal__body')!.getAttribute('tabindex')).toBe(tabindex);
    } finally {
      high.mockRestore();
      room.mockRestore();
    }
  });

  // Each entry is typed one keystroke at a time, then the field is left.
  it.each([
    ['10', [1, 10], '10'],
    ['40', [4, 12], '12'],
    ['-3', [0], '0'],
    ['7', [7], '7'],
    ['', [], '5'],
  ])('a number field from 0 to 12 typed %j reports %j and shows %j once left', (typed, reported, shown) => {
    const onValueChange = vi.fn();
    render(<ControlledNumber label="n" initial={5} min={0} max={12} onValueChange={onValueChange} />);
    const field = screen.getByLabelText('n');
    for (let i = 1; i <= typed.length; i += 1) fireEvent.change(field, { target: { value: typed.slice(0, i) } });
    if (typed === '') fireEvent.change(field, { target: { value: '' } });
    fireEvent.blur(field);
    expect(onValueChange.mock.calls.map((c) => c[0])).toEqual(reported);
    expect(field).toHaveValue(Number(shown));
  });

  it('a number field keeps the typed text while it is out of range and clamps it on Enter', () => {
    const onValueChange = vi.fn();
    render(<ControlledNumber label="minutes" initial={45} min={15} max={300} onValueChange={onValueChange} />);
    const field = screen.getByLabelText('minutes');
    fireEvent.change(field, { target: { value: '6' } });
    // Not rewritten to 15 under the practitioner's fingers.
    expect(field).toHaveValue(6);
    expect(onValueChange).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: '60' } });
    expect(field).toHaveValue(60);
    expect(onValueChange.mock.calls.map((c) => c[0])).toEqual([60]);
    fireEvent.change(field, { target: { value: '9' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onValueChange.mock.calls.map((c) => c[0])).toEqual([60, 15]);
  });

  it('a date field that cannot read its text says so under itself, tied to it, until a real date is typed', () => {
    function Harness() {
      const [value, setValue] = useState('1985-04-12');
      return (
        <I18nProvider>
          <Field id="birth" label="Date de naissance" hint="Facultatif">
            <DateField value={value} onValueChange={setValue} />
          </Field>
          <output>{value === '' ? 'vide' : value}</output>
        </I18nProvider>
      );
    }
    render(<Harness />);
    const field = screen.getByLabelText('Date de naissance');
    fireEvent.change(field, { target: { value: '31/02/2090' } });
    fireEvent.blur(field);
    const message = screen.getByRole('alert');
    expect(message).toHaveTextContent('Date invalide : saisissez une date qui existe, au format jj/mm/aaaa.');
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveAccessibleDescription(`${message.textContent} Facultatif`);
    fireEvent.change(field, { target: { value: '28/02/1990' } });
    fireEvent.blur(field);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('1990-02-28');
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

  // No word of another language reaches a screen reader: the corner button
  // speaks the interface's language, and a dialog without description has
  // none rather than a filler.
  it.each([
    ['fr', 'Fermer'],
    ['en', 'Close'],
  ] as const)('a modal speaks the interface language (%s)', async (language, close) => {
    await changeLanguage(language);
    render(
      <I18nProvider>
        <Modal isOpen title="Titre" onClose={() => {}}>
          contenu
        </Modal>
      </I18nProvider>,
    );
    expect(screen.getByRole('button', { name: close })).toBeInTheDocument();
    expect(screen.getByRole('dialog')).not.toHaveAttribute('aria-describedby');
    await changeLanguage('fr');
  });

  it('a modal opened from a menu item gives the focus back to the menu button', async () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <I18nProvider>
          <DropdownMenu.Root modal={false}>
            <DropdownMenu.Trigger>Actions</DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content>
                <DropdownMenu.Item onSelect={() => setOpen(true)}>Modifier</DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
          <Modal isOpen={open} title="Dialogue" onClose={() => setOpen(false)}>
            <button type="button" onClick={() => setOpen(false)}>
              Fermer ici
            </button>
          </Modal>
        </I18nProvider>
      );
    }
    render(<Harness />);
    const trigger = screen.getByRole('button', { name: 'Actions' });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'Enter' });
    const item = await screen.findByRole('menuitem', { name: 'Modifier' });
    item.focus();
    fireEvent.click(item);
    fireEvent.click(await screen.findByRole('button', { name: 'Fermer ici' }));
    await waitFor(() => expect(trigger).toHaveFocus());
  });

  it('a modal closing over another gives the focus to the field of the one left open', async () => {
    function Harness() {
      // The question opens one render after the gate, as the shell does.
      const [top, setTop] = useState(false);
      useEffect(() => setTop(true), []);
      return (
        <I18nProvider>
          <Modal isOpen dismissible={false} hideClose title="Porte" onClose={() => {}}>
            <input aria-label="Mot de passe" />
          </Modal>
          <Modal isOpen={top} title="Question" onClose={() => setTop(false)}>
            <button type="button" onClick={() => setTop(false)}>
              Refuser
            </button>
          </Modal>
        </I18nProvider>
      );
    }
    render(<Harness />);
    fireEvent.click(await screen.findByRole('button', { name: 'Refuser' }));
    await waitFor(() => expect(screen.getByLabelText('Mot de passe')).toHaveFocus());
  });

  it('a modal whose opener is gone gives the focus where it is told', async () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      const [opener, setOpener] = useState(true);
      return (
        <I18nProvider>
          <button type="button" className="menu-button">
            Menu
          </button>
          {opener ? (
            <button
              type="button"
              onClick={() => {
                setOpen(true);
                setOpener(false);
              }}
            >
              Ouvrir
            </button>
          ) : null}
          <Modal isOpen={open} title="Dialogue" onClose={() => setOpen(false)} returnFocus={() => document.querySelector<HTMLElement>('.menu-button')}>
            <button type="button" onClick={() => setOpen(false)}>
              Fermer ici
            </button>
          </Modal>
        </I18nProvider>
      );
    }
    render(<Harness />);
    const opener = screen.getByRole('button', { name: 'Ouvrir' });
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(await screen.findByRole('button', { name: 'Fermer ici' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Menu' })).toHaveFocus());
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
