import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { queryKeys } from '@/api/queryClient';
import { refusalKind } from '@/api/refusals';
import { securityApi } from '@/api/security';
import { Button, PasswordInput, Skeleton, toast } from '@/components/ui';
import { formatEpochSeconds } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { RecoveryCodeDialog } from './RecoveryCodeDialog';
import { SettingsSection, SettingsTabPanel } from './SettingsSection';

export function SecuritySettingsPanel() {
  const t = useT();
  const language = useLanguage();
  const queryClient = useQueryClient();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const setChangePasswordOpen = useDatabaseLockStore((s) => s.setChangePasswordOpen);
  const status = useQuery({
    queryKey: queryKeys.security.recoveryStatus,
    queryFn: securityApi.getRecoveryStatus,
    enabled: unlocked,
  });
  const [confirming, setConfirming] = useState(false);
  const [passwordInput, setPasswordInput] = useState('');
  const [generating, setGenerating] = useState(false);
  const [newCode, setNewCode] = useState<string | null>(null);
  const [codeDialogOpen, setCodeDialogOpen] = useState(false);

  const hidePrompt = () => {
    setConfirming(false);
    setPasswordInput('');
  };

  // One handler for the generate, regenerate and confirm buttons: the first
  // click only asks for the master password.
  const generate = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!confirming) {
      setConfirming(true);
      return;
    }
    if (passwordInput.trim() === '') return;
    setGenerating(true);
    try {
      const code = await securityApi.generateRecoveryCode(passwordInput);
      setNewCode(code);
      setCodeDialogOpen(true);
      hidePrompt();
      void queryClient.invalidateQueries({ queryKey: queryKeys.security.recoveryStatus });
    } catch (error) {
      toast.error(t(refusalKind(error) === 'invalid_password' ? 'security.error.invalid_password' : 'common.error'));
    } finally {
      setGenerating(false);
    }
  };

  const hasCode = status.data?.has_recovery_code === true;
  const generatedOn = hasCode ? formatEpochSeconds(status.data?.generated_at ?? null, { locale: language }) : null;

  const prompt = (
    <form className="security__prompt" onSubmit={generate} noValidate>
      <div className="security__prompt-input">
        <PasswordInput
          aria-label={t('security.enter_password')}
          placeholder={t('security.enter_password')}
          value={passwordInput}
          onChange={(e) => setPasswordInput(e.target.value)}
          disabled={generating}
          autoFocus
        />
      </div>
      <Button type="submit" disabled={generating || passwordInput.trim() === ''}>
        {generating ? <Loader2 className="spin" aria-hidden="true" /> : null}
        {generating ? t('security.recovery.generating') : t('common.confirm')}
      </Button>
      <Button variant="outline" onClick={hidePrompt} disabled={generating}>
        {t('common.cancel')}
      </Button>
    </form>
  );

  return (
    <SettingsTabPanel tab="security" className="stack-24" title={t('settings.security.title')} subtitle={t('settings.security.subtitle')}>
      <SettingsSection title={t('security.recovery.title')}>
        {status.isLoading ? (
          <Skeleton style={{ height: 20, width: '60%' }} />
        ) : hasCode ? (
          <p className="security__status security__status--ok">
            {t('security.recovery.active')}
            {generatedOn ? ` ${generatedOn}` : ''}
          </p>
        ) : (
          <p className="security__status security__status--warn">⚠ {t('security.recovery.none_warning')}</p>
        )}
        {confirming ? (
          prompt
        ) : (
          <div>
            <Button variant={hasCode ? 'outline' : 'default'} onClick={() => void generate()}>
              {t(hasCode ? 'security.recovery.regenerate' : 'security.recovery.generate')}
            </Button>
          </div>
        )}
      </SettingsSection>
      <hr className="divider" />
      <SettingsSection title={t('db.password_change.title')} description={t('db.password_change.description')}>
        <div>
          <Button variant="outline" onClick={() => setChangePasswordOpen(true)}>
            {t('user_menu.change_password')}
          </Button>
        </div>
      </SettingsSection>
      {newCode ? (
        <RecoveryCodeDialog
          open={codeDialogOpen}
          code={newCode}
          onClose={() => {
            setCodeDialogOpen(false);
            setNewCode(null);
          }}
        />
      ) : null}
    </SettingsTabPanel>
  );
}
