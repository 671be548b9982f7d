import { Check, Copy } from 'lucide-react';
import { useState } from 'react';
import { useT } from '@/i18n/react';
import { Button } from './button';

export interface CopyFieldProps {
  id: string;
  label: string;
  value: string;
}

// A text to take elsewhere (an address): read-only, selected whole when it
// takes the focus, with a button that puts it on the clipboard. Where the
// clipboard is out of reach the selection still lets it be copied by hand.
export function CopyField({ id, label, value }: CopyFieldProps) {
  const t = useT();
  const [copied, setCopied] = useState(false);

  const copy = async () => {
    await navigator.clipboard?.writeText(value).catch(() => {});
    setCopied(true);
    window.setTimeout(() => setCopied(false), 2000);
  };

  return (
    <div className="stack-4">
      <label className="label small" htmlFor={id}>
        {label}
      </label>
      <div className="row copy-field">
        <input id={id} className="input" readOnly value={value} onFocus={(event) => event.target.select()} />
        <Button variant="outline" size="icon" title={t('common.copy')} aria-label={t('common.copy')} onClick={() => void copy()}>
          {copied ? <Check aria-hidden="true" className="text-success" /> : <Copy aria-hidden="true" />}
        </Button>
      </div>
    </div>
  );
}
