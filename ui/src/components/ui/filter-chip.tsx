import { X, type LucideIcon } from 'lucide-react';
import type { KeyboardEvent, MouseEvent } from 'react';
import { useT } from '@/i18n/react';

export interface FilterChipProps {
  label: string;
  selected?: boolean;
  count?: number;
  icon?: LucideIcon;
  onToggle?: () => void;
  onRemove?: () => void;
}

export function FilterChip({ label, selected = false, count, icon: Icon, onToggle, onRemove }: FilterChipProps) {
  const t = useT();
  const remove = (event: MouseEvent | KeyboardEvent) => {
    event.stopPropagation();
    event.preventDefault();
    onRemove?.();
  };
  return (
    <button type="button" className="chip" aria-pressed={selected} onClick={onToggle}>
      {Icon ? <Icon aria-hidden="true" /> : null}
      <span>{label}</span>
      {typeof count === 'number' ? <span className="chip__count">{count}</span> : null}
      {onRemove ? (
        <span
          role="button"
          tabIndex={0}
          aria-label={t('common.remove_filter')}
          className="chip__remove"
          onClick={remove}
          onKeyDown={(event) => {
            if (event.key === 'Enter' || event.key === ' ') remove(event);
          }}
        >
          <X aria-hidden="true" />
        </span>
      ) : null}
    </button>
  );
}
