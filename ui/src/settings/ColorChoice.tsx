import { cn } from '@/lib/cn';
import { useT } from '@/i18n/react';

export const PRESET_COLORS = ['#E64D74', '#9C559C', '#EA9D52', '#488984'] as const;
const FALLBACK = '#488984';

export function shownColor(value: string | null | undefined): string {
  return typeof value === 'string' && value.length === 7 && value.startsWith('#') ? value : FALLBACK;
}

// A swatch opening the system colour picker, beside the four presets.
export function ColorChoice({ value, onChange, id, label }: { value: string; onChange: (color: string) => void; id: string; label: string }) {
  const t = useT();
  const shown = shownColor(value);
  return (
    <div className="color-choice">
      <span className="color-choice__swatch" style={{ background: shown }}>
        <input id={id} type="color" aria-label={label} value={shown} onChange={(event) => onChange(event.target.value)} />
      </span>
      <div className="color-choice__presets" role="group" aria-label={label}>
        {PRESET_COLORS.map((color) => (
          <button
            key={color}
            type="button"
            className={cn('color-choice__preset', color.toLowerCase() === value.toLowerCase() && 'color-choice__preset--pressed')}
            style={{ background: color }}
            aria-pressed={color.toLowerCase() === value.toLowerCase()}
            aria-label={t('settings.general.display.agenda.preset', { color })}
            onClick={() => onChange(color)}
          />
        ))}
      </div>
    </div>
  );
}
