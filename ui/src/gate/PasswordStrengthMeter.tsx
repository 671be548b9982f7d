import { CheckCircle2, Circle } from 'lucide-react';
import { useT } from '@/i18n/react';
import { MIN_MASTER_PASSWORD_LENGTH, passwordLength, passwordRuleChecks, passwordStrength } from './password';

const FILL = { very_weak: 25, weak: 50, medium: 75, strong: 100 } as const;
const COLOUR = { very_weak: 'destructive', weak: 'destructive', medium: 'warning', strong: 'success' } as const;

export function PasswordStrengthMeter({ password, minLength = MIN_MASTER_PASSWORD_LENGTH }: { password: string; minLength?: number }) {
  const t = useT();
  const level = passwordStrength(password);
  const checks = passwordRuleChecks(password, minLength);
  const rules = [
    ['minLength', t('db.password.rules.min_length', { min: minLength })],
    ['lowercase', t('db.password.rules.lowercase')],
    ['uppercase', t('db.password.rules.uppercase')],
    ['digit', t('db.password.rules.digit')],
    ['symbol', t('db.password.rules.symbol')],
  ] as const;
  return (
    <div className="strength" data-level={level}>
      <div className="between strength__head">
        <span>{t('db.unlock.strength.label')}</span>
        <span className="strength__level" style={{ color: `hsl(var(--${COLOUR[level]}))` }}>
          {t(`db.unlock.strength.${level}`)}
        </span>
      </div>
      <div className="strength__track" aria-hidden="true">
        <div className="strength__fill" style={{ width: `${FILL[level]}%`, background: `hsl(var(--${COLOUR[level]}))` }} />
      </div>
      <p className="strength__length">
        {t('db.password.rules.current_length', { current: passwordLength(password), min: minLength })}
      </p>
      <ul className="strength__rules">
        {rules.map(([rule, label]) => (
          <li key={rule} data-met={checks[rule]}>
            {checks[rule] ? (
              <CheckCircle2 width={14} height={14} className="strength__met" aria-hidden="true" />
            ) : (
              <Circle width={14} height={14} className="strength__unmet" aria-hidden="true" />
            )}
            <span>{label}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
