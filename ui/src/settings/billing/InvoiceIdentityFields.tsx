import type { InvoiceSettings } from '@/api/contract.gen';
import { Field, Input, Select } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { CIVILITIES, NAME_MAX } from './billingForm';

export type InvoiceIdentity = Pick<InvoiceSettings, 'civility' | 'display_name' | 'professional_title' | 'structure_name'>;
type IdentityMember = keyof InvoiceIdentity;

export interface InvoiceIdentityFieldsProps {
  value: InvoiceIdentity;
  onChange: (patch: Partial<InvoiceIdentity>) => void;
  // Each field's element id.
  ids: Readonly<Record<IdentityMember, string>>;
  hints?: Partial<Readonly<Record<IdentityMember, string>>>;
  // The grid the fields sit in.
  className: string;
  // The title and the practice name each take a whole row.
  textsOnOwnRows?: boolean;
}

// The practitioner as invoices name them: civility, name, professional title
// and practice name. The screen that shows them keeps and saves the values.
export function InvoiceIdentityFields({ value, onChange, ids, hints = {}, className, textsOnOwnRows = false }: InvoiceIdentityFieldsProps) {
  const t = useT();
  const text = (member: Exclude<IdentityMember, 'civility'>, label: string, placeholder?: string) => (
    <Field id={ids[member]} label={label} hint={hints[member]} className={cn(textsOnOwnRows && member !== 'display_name' && 'field--wide')}>
      <Input value={value[member]} maxLength={NAME_MAX} placeholder={placeholder} onChange={(e) => onChange({ [member]: e.target.value })} />
    </Field>
  );
  return (
    <div className={className}>
      <Field id={ids.civility} label={t('settings.billing.civility')}>
        <Select value={value.civility} onChange={(e) => onChange({ civility: e.target.value })}>
          {CIVILITIES.map((civility) => (
            <option key={civility} value={civility}>
              {t(`settings.billing.civility.${civility}`)}
            </option>
          ))}
        </Select>
      </Field>
      {text('display_name', t('settings.billing.display_name'))}
      {text('professional_title', t('settings.billing.professional_title'), t('settings.billing.professional_title_placeholder'))}
      {text('structure_name', t('settings.billing.structure_name'))}
    </div>
  );
}
