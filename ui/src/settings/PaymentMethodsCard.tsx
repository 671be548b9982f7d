import { useQueryClient } from '@tanstack/react-query';
import { Plus, Trash } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { Button, Card, FormError, Input, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useDatabaseOpenedOnce } from '@/stores/databaseLock';
import { paymentMethodsRefusalOf, type SettingsMessage } from './settingsRefusals';

// Longest label the core accepts, in characters.
const LABEL_MAX = 60;

// The payment methods offered when a session is recorded. Every change saves
// the whole list; the core's normalised list (trimmed, without blanks or
// case-blind repeats) replaces the shown one. A label typed but not added yet
// is unsaved work (`onUnsavedChange`).
export function PaymentMethodsCard({ onUnsavedChange }: { onUnsavedChange?: (unsaved: boolean) => void } = {}) {
  const t = useT();
  const queryClient = useQueryClient();
  const [methods, setMethods] = useState<string[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [input, setInput] = useState('');
  const [saving, setSaving] = useState(false);
  const mounted = useRef(true);
  const opened = useDatabaseOpenedOnce();

  useEffect(() => {
    mounted.current = true;
    if (!opened) return;
    settingsApi
      .getPaymentMethods()
      .then((list) => {
        if (mounted.current && Array.isArray(list)) setMethods(list);
      })
      .catch(() => {
        // Shown as an empty list; the next save replaces whatever is stored.
      })
      .finally(() => {
        if (mounted.current) setLoaded(true);
      });
    return () => {
      mounted.current = false;
    };
  }, [opened]);

  // The core's refusal of the list, said under it until the next save.
  const [refusal, setRefusal] = useState<SettingsMessage | null>(null);

  const save = async (next: string[]) => {
    setSaving(true);
    setRefusal(null);
    try {
      const stored = await settingsApi.setPaymentMethods(next);
      if (!mounted.current) return;
      setMethods(Array.isArray(stored) ? stored : next);
      void queryClient.invalidateQueries({ queryKey: queryKeys.settings.paymentMethods });
      toast.success(t('settings.payment_methods.saved'));
    } catch (error) {
      const refused = paymentMethodsRefusalOf(error);
      const message = error instanceof Error ? error.message : '';
      toast.error(refused ? t(refused.message.key, refused.message.values) : message ? t(message) : t('common.error'));
      if (mounted.current && refused) setRefusal(refused.message);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const unsaved = input.trim() !== '';
  useEffect(() => onUnsavedChange?.(unsaved), [unsaved, onUnsavedChange]);
  useEffect(() => () => onUnsavedChange?.(false), [onUnsavedChange]);

  const add = () => {
    const label = input.trim();
    if (label === '' || saving) return;
    setInput('');
    void save([...methods, label]);
  };

  return (
    <Card as="section" className="payment-methods" aria-labelledby="payment-methods-title">
      <div className="stack-8">
        <h3 className="h4" id="payment-methods-title">
          {t('settings.payment_methods.title')}
        </h3>
        <p className="muted payment-methods__hint">{t('settings.payment_methods.hint')}</p>
      </div>
      {!loaded ? (
        <p className="muted payment-methods__empty" aria-busy="true">
          {t('common.loading')}
        </p>
      ) : methods.length === 0 ? (
        <p className="muted payment-methods__empty">{t('settings.payment_methods.empty')}</p>
      ) : (
        <ul className="payment-methods__list">
          {methods.map((method, index) => (
            <li key={`${index}:${method}`} className="payment-methods__row">
              <span className="payment-methods__label">{method}</span>
              <Button
                variant="ghost"
                size="sm"
                className="payment-methods__delete"
                disabled={saving}
                aria-label={`${t('common.delete')} ${method}`}
                onClick={() => void save(methods.filter((_, i) => i !== index))}
              >
                <Trash aria-hidden="true" />
                {t('common.delete')}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <FormError>{refusal ? t(refusal.key, refusal.values) : null}</FormError>
      <form
        className="payment-methods__add"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          add();
        }}
      >
        <Input
          value={input}
          maxLength={LABEL_MAX}
          placeholder={t('settings.payment_methods.add_placeholder')}
          aria-label={t('settings.payment_methods.add_placeholder')}
          onChange={(event) => setInput(event.target.value)}
        />
        <Button type="submit" variant="outline" disabled={saving || input.trim() === ''}>
          <Plus aria-hidden="true" />
          {t('common.add')}
        </Button>
      </form>
    </Card>
  );
}
